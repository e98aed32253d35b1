/*
 * Runs the agent's work as one coroutine: heartbeat, re-send of a held result, pull of the next
 * job, its run, the post of its result, keep-alive navigations, sleep. One optional slot carries
 * an undelivered result from cycle to cycle, and while it is full no new job is pulled. The
 * registry's session map outlives single jobs: the job runner is handed it, the keep-alive pass
 * reads and renews it, and the closing pass empties it before the loop returns its final error.
 * Clock, sleep, runner and browser calls come in through the environment, so its members are
 * called without a check.
 */
#include "src/jobs/laco.h"

#include <cstdio>

#include <fmt/format.h>

#include "base/limite_tempo.h"
#include "base/log.h"
#include "src/jobs/executar_job.h"
#include "src/motor/sondas.h"
#include "src/navegador/processos.h"

namespace lexoria {

namespace {

base::Tarefa<base::Resultado<void>> navegar_real(SessaoChrome& sessao, std::string url) {
  if (!sessao.aba) co_return base::falha("a sessão não tem aba");
  auto aba = sessao.aba;  // the tab outlives an abandoned navigation
  co_return co_await aba->navegar(std::move(url));
}

base::Tarefa<base::Resultado<void>> fechar_real(SessaoChrome& sessao) {
  if (!sessao.navegador) co_return base::falha("a sessão não tem navegador");
  co_return co_await sessao.navegador->fechar();
}

void imprimir_real(std::string_view linha) { base::logger("lexoria::jobs")->info("{}", linha); }

// Re-sends the pending result; true when it is still pending afterwards.
base::Tarefa<bool> reenviar_pendente(const ApiAgente& api, std::optional<ResultadoPendente>& slot,
                                     const AmbienteLaco& ambiente) {
  if (!slot) co_return false;
  // The slot keeps its result during the attempt and is cleared only after an answer, so a lost
  // connection leaves the same id and result for the next cycle.
  auto entrega = co_await devolver_resultado(api, slot->id, slot->resultado);
  if (std::holds_alternative<Entregue>(entrega)) {
    slot.reset();
  } else if (auto* recusado = std::get_if<Recusado>(&entrega)) {
    ambiente.imprimir(recusado->mensagem);
    // A refusal is final: keeping the result would block the pull of new jobs for good.
    slot.reset();
  } else {
    ambiente.imprimir(std::get<AguardaConexao>(entrega).mensagem);
  }
  co_return slot.has_value();
}

base::Tarefa<void> postar(const ApiAgente& api, const JobRemoto& job, ResultadoJob resultado,
                          std::optional<ResultadoPendente>& slot, const AmbienteLaco& ambiente) {
  // The result is not moved here, because the slot needs it below when the delivery has to wait.
  auto entrega = co_await devolver_resultado(api, job.id, resultado);
  if (auto* recusado = std::get_if<Recusado>(&entrega)) {
    ambiente.imprimir(
        fmt::format("resultado do job {} recusado: {}", job.id, recusado->mensagem));
  } else if (auto* aguarda = std::get_if<AguardaConexao>(&entrega)) {
    ambiente.imprimir(
        fmt::format("resultado do job {} aguarda conexão: {}", job.id, aguarda->mensagem));
    // Nothing is overwritten: the loop pulls a job only after the slot was found or made empty.
    guardar_pendente(slot, job.id, std::move(resultado));
  }
}

}  // namespace

AmbienteLaco ambiente_real(AmbienteLaco ambiente) {
  if (!ambiente.relogio) ambiente.relogio = &base::relogio_real();
  if (!ambiente.dormidor) ambiente.dormidor = &base::dormidor_real();
  if (!ambiente.executar) {
    ambiente.executar = [](const ApiAgente& api, RegistroSessoes& registro,
                           const JobRemoto& job) -> base::Tarefa<SaidaJob> {
      co_return co_await executar_job(api, registro, job);
    };
  }
  if (!ambiente.navegar) ambiente.navegar = navegar_real;
  if (!ambiente.fechar) ambiente.fechar = fechar_real;
  if (!ambiente.imprimir) ambiente.imprimir = imprimir_real;
  return ambiente;
}

void guardar_pendente(std::optional<ResultadoPendente>& slot, std::int64_t id,
                      ResultadoJob resultado) {
  slot = ResultadoPendente{id, std::move(resultado)};
}

base::Tarefa<void> manter_sessoes_vivas(MapaSessoes& sessoes, const AmbienteLaco& ambiente) {
  // Read once for the whole pass, so a navigation that takes 30 s does not push later sessions
  // over the idle threshold.
  const base::Instante agora = ambiente.relogio->agora();
  for (auto& [codigo, sessao] : sessoes) {
    if (!sessao.sessao_confirmada) continue;
    // A last use later than now counts as zero idle time instead of a negative one.
    const auto ocioso =
        agora > sessao.ultimo_uso ? agora - sessao.ultimo_uso : base::Duracao::zero();
    if (ocioso <= OCIOSIDADE_KEEP_ALIVE) continue;
    if (!sessao.url_sessao) continue;
    auto r = co_await base::com_limite(ambiente.navegar(sessao.chrome, *sessao.url_sessao),
                                       LIMITE_KEEP_ALIVE, *ambiente.dormidor);
    if (!r && r.error().e(base::TipoErro::tempo_esgotado)) {
      ambiente.imprimir(fmt::format("keep-alive de {} não respondeu em {}", codigo,
                                    duracao_curta(LIMITE_KEEP_ALIVE)));
    } else if (!r) {
      ambiente.imprimir(fmt::format("keep-alive de {} falhou: {}", codigo, r.error().mensagem()));
    }
    // Renewed after a failure or timeout too, so a broken session is retried after another 300 s
    // of idleness and not in the next 15 s cycle.
    sessao.ultimo_uso = ambiente.relogio->agora();
  }
}

base::Tarefa<void> fechar_sessoes(MapaSessoes& sessoes, const AmbienteLaco& ambiente) {
  // The sessions leave the shared map before the first suspension, so no one finds a half-closed
  // session in it. The clear is needed because a moved-from map has no guaranteed content.
  MapaSessoes todas = std::move(sessoes);
  sessoes.clear();
  for (auto& [codigo, sessao] : todas) {
    auto fechado = co_await ambiente.fechar(sessao.chrome);
    if (fechado) {
      // Chrome ended on its own: nothing left to kill, only to forget.
      if (auto pid = std::exchange(sessao.chrome.pid, std::nullopt)) esquecer_pid(*pid);
      sessao.chrome = SessaoChrome{};
    } else {
      // Destroying a session that still holds its pid kills its tree.
      sessao.chrome = SessaoChrome{};
      ambiente.imprimir(
          fmt::format("falha ao fechar o Chrome de {}: {}", codigo, fechado.error().mensagem()));
    }
  }
}

base::Tarefa<ErroApi> laco_de_trabalho(ApiAgente api, std::filesystem::path pasta_perfis,
                                       AmbienteLaco ambiente) {
  RegistroSessoes registro{std::move(pasta_perfis), {}};
  std::optional<ResultadoPendente> pendente;
  for (;;) {
    // A failed heartbeat is printed and nothing more, even on a 401: the pull below decides
    // whether the loop ends.
    if (auto batida = co_await enviar_heartbeat(api); !batida) {
      ambiente.imprimir(batida.error().mensagem);
    }
    if (co_await reenviar_pendente(api, pendente, ambiente)) {
      co_await ambiente.dormidor->dormir(INTERVALO_CICLO);
      continue;
    }
    auto job = co_await buscar_proximo_job(api);
    // Tested before the general failure branch, which would treat a refusal as a passing fault and
    // try again.
    if (!job && job.error().definitivo()) {
      ambiente.imprimir(fmt::format(
          "device revogado ou token inválido, parando o laço de trabalho: {}", job.error().mensagem));
      co_await fechar_sessoes(registro.sessoes, ambiente);
      co_return std::move(job.error());
    }
    if (!job) {
      ambiente.imprimir(fmt::format("falha ao puxar job: {}", job.error().mensagem));
    } else if (*job) {
      const JobRemoto& remoto = **job;
      auto saida = co_await ambiente.executar(api, registro, remoto);
      ResultadoJob resultado;
      if (saida) {
        resultado = std::move(*saida);
      } else {
        ambiente.imprimir(fmt::format("job {}: {}", remoto.id, saida.error()));
        // A runner error is posted as a failed result, so the service still gets an answer for the
        // job.
        resultado = resultado_falha_job(saida.error());
      }
      co_await postar(api, remoto, std::move(resultado), pendente, ambiente);
    }
    co_await manter_sessoes_vivas(registro.sessoes, ambiente);
    // The sleep follows the work, so a cycle lasts 15 s plus the time its calls took.
    co_await ambiente.dormidor->dormir(INTERVALO_CICLO);
  }
}

}  // namespace lexoria
