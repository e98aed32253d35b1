/*
 * Carries out one court job, from its playbook to the result to be delivered. The playbook comes
 * from the payload or the agent API, the court's Chrome session from the registry or a new start;
 * then the network brake goes on, and the steps run in order and fill the collected data. Without
 * a playbook or a session the job ends in a plain error text, while later failures become a result
 * with metrics. The registry outlives the job, and its entry for the court is updated at the end.
 * Chrome, clock and sleep are reached through hooks that a caller may replace.
 */
#include "src/jobs/executar_job.h"

#include <fmt/format.h>

#include "base/log.h"
#include "base/pool_bloqueio.h"
#include "src/contexto/aba_tribunal.h"
#include "src/contexto/validacao.h"
#include "src/motor/sondas.h"
#include "src/navegador/freio.h"
#include "src/navegador/processos.h"
#include "src/playbook/interdicoes.h"
#include "src/playbook/leitura.h"
#include "src/playbook/resumo.h"

namespace lexoria {

namespace {

using Json = nlohmann::json;

base::Tarefa<base::Resultado<void>> freio_real(const SessaoChrome& sessao,
                                               const std::vector<std::string>& variantes) {
  if (!sessao.aba) co_return base::falha("freio de rede não aplicado (a sessão não tem aba)");
  co_return co_await aplicar_freio_de_rede(*sessao.aba, variantes);
}

// The pointers are tested before they are used. A session also counts as dead once its connection
// task has ended, even if the browser object still exists.
bool viva_real(const SessaoChrome& sessao) {
  return sessao.navegador && sessao.aba && sessao.navegador->conectado() &&
         !sessao.tarefa_conexao.terminou();
}

struct PlaybookDoJob {
  Playbook playbook;
  bool carregado = false;  // carried in the payload: its data is validated
};

// The payload's contract alone decides the source. A carried playbook that is missing or invalid
// fails the job and is not replaced by a fetched one.
base::Tarefa<std::expected<PlaybookDoJob, std::string>> obter_playbook(const ApiAgente& api,
                                                                       const JobRemoto& job) {
  if (contrato_carrega_playbook(job.payload)) {
    // Stays null when the payload has no "playbook", so absence is reported through the same
    // reader error as bad content.
    Json valor = nullptr;
    if (job.payload.is_object()) {
      if (auto it = job.payload.find("playbook"); it != job.payload.end()) valor = *it;
    }
    auto lido = ler_playbook_valor(std::move(valor));
    if (!lido) {
      co_return std::unexpected(
          fmt::format("roteiro autorizado ausente ou inválido: {}", lido.error().mensagem()));
    }
    // The session is chosen by the job's court, so a playbook carried for another court would run
    // its steps in the wrong Chrome profile.
    if (lido->tribunal != job.tribunal_codigo) {
      co_return std::unexpected(std::string("O roteiro não corresponde ao tribunal solicitado."));
    }
    co_return PlaybookDoJob{std::move(*lido), true};
  }
  auto buscado = co_await buscar_playbook(api, job.tribunal_codigo);
  if (!buscado) {
    co_return std::unexpected(
        fmt::format("sem playbook para {}: {}", job.tribunal_codigo, buscado.error().mensagem));
  }
  // An empty reply stands for a 304. No etag is sent here, so none is expected, but the check must
  // come before the double dereference below.
  if (!*buscado) {
    co_return std::unexpected(fmt::format("playbook de {} não veio no corpo", job.tribunal_codigo));
  }
  co_return PlaybookDoJob{std::move(**buscado), false};
}

// The court's session: the one kept (its court tab reopened when the user
// closed it), unless its Chrome is gone, else a new Chrome (with one more
// try after ending an orphan that holds the profile).
base::Tarefa<std::expected<SessaoTribunal*, std::string>> obter_sessao(RegistroSessoes& registro,
                                                                       const std::string& codigo,
                                                                       const GanchosJob& ganchos) {
  if (auto it = registro.sessoes.find(codigo); it != registro.sessoes.end()) {
    if (ganchos.viva(it->second.chrome)) {
      auto aba = co_await ganchos.garantir_aba(it->second.chrome);
      // The pointer leads into the registry's own entry. A caller that erases the entry must ask
      // for the session again.
      if (aba) co_return &it->second;
      base::logger("lexoria::jobs")
          ->warn("a aba do tribunal {} não pôde ser reaberta, um novo Chrome a substitui: {}",
                 codigo, aba.error().mensagem());
    }
    // A Chrome the user closed or that died would fail every later job of
    // the court: its session goes (killing what is left of it) and a new
    // Chrome starts.
    registro.sessoes.erase(it);
  }
  // The key becomes a folder under pasta_perfis, and a refused key ends here, before any Chrome is
  // started.
  auto perfil = validar_chave_tribunal(registro.pasta_perfis, codigo);
  if (!perfil) {
    co_return std::unexpected(fmt::format("Chrome do {} não subiu: {}", codigo, perfil.error().mensagem()));
  }
  auto chrome = co_await ganchos.subir_chrome(*perfil);
  if (!chrome) {
    // Captures copies of the hook and the path, so the work handed to run_blocking does not lean
    // on this coroutine's variables. The second start happens just when the hook returns true;
    // otherwise the first error is the one reported.
    auto derrubar = [derrubar_orfao = ganchos.derrubar_orfao, p = *perfil] { return derrubar_orfao(p); };
    if (co_await base::run_blocking(std::move(derrubar))) {
      chrome = co_await ganchos.subir_chrome(*perfil);
    }
  }
  if (!chrome) {
    co_return std::unexpected(fmt::format("Chrome do {} não subiu: {}", codigo, chrome.error().mensagem()));
  }
  SessaoTribunal nova;
  nova.chrome = std::move(*chrome);
  nova.ultimo_uso = ganchos.relogio->agora();
  auto [it, _] = registro.sessoes.insert_or_assign(codigo, std::move(nova));
  co_return &it->second;
}

// True when at least one step can prove that the expected page appeared: a step with its own wait,
// an esperar or a pdpj. An empty flow has none and gives false.
bool tem_assercao(const std::vector<Passo>& passos) {
  for (const Passo& p : passos) {
    if (p.espera || p.acao == Acao::esperar || p.acao == Acao::pdpj) return true;
  }
  return false;
}

ResultadoJob falha_de_fluxo(std::string texto, InstanteJob inicio, InstanteJob agora) {
  Metricas m;
  m.duracao_ms = duracao_ms(inicio, agora);
  return resultado_erro_passo(texto, std::move(m));
}

// Runs the flow's steps; the number of steps carried out, or the failure
// that stopped them.
base::Tarefa<std::expected<std::uint32_t, FalhaPasso>> rodar_passos(
    std::shared_ptr<OperacoesAba> aba, const Playbook& playbook, const std::vector<Passo>& passos,
    const VariaveisProcesso& variaveis, DadosColetados& dados, const GanchosJob& ganchos) {
  // Counts a step before its wait is checked, which does no harm to the metrics: if the wait
  // fails, the failure is returned and the count is dropped.
  std::uint32_t feitos = 0;
  for (const Passo& passo : passos) {
    auto r = co_await executar_passo(aba, playbook.interdicoes, passo, variaveis, dados);
    if (!r) co_return std::unexpected(std::move(r.error()));
    ++feitos;
    if (passo.espera) {
      auto visto = co_await esperar_seletor(aba, *passo.espera, teto_do_passo(passo),
                                            *ganchos.relogio, *ganchos.dormidor);
      // Carries the step's senao along, because executar_job reads it later to decide whether the
      // cached session is invalidated.
      if (!visto) co_return std::unexpected(FalhaPasso(NaoCumpriu{resumo_passo(passo), passo.senao}));
    }
  }
  co_return feitos;
}

// The result of a flow that ran to its end: a carried playbook's data must
// pass the validation, a fetched one's goes as collected.
ResultadoJob concluir(DadosColetados dados, std::uint32_t feitos, const JobRemoto& job,
                      bool carregado, InstanteJob inicio, InstanteJob agora) {
  Metricas m;
  m.passos_executados = feitos;
  m.duracao_ms = duracao_ms(inicio, agora);
  Json coletado = Json::object();
  if (carregado) {
    // Stays empty when the payload has no textual numero_cnj; the validation is called all the
    // same.
    std::string pedido;
    if (job.payload.is_object()) {
      if (auto it = job.payload.find("numero_cnj"); it != job.payload.end() && it->is_string()) {
        pedido = it->get<std::string>();
      }
    }
    auto validado = validar_contexto(std::move(dados), pedido);
    // A refused validation still reports the steps and the duration. The document counts are
    // missing from it, as they are taken further down from the data that is actually sent.
    if (!validado) return resultado_erro_passo(validado.error().mensagem(), std::move(m));
    coletado = std::move(*validado);
  } else {
    for (auto& [nome, valor] : dados) coletado[nome] = std::move(valor);
  }
  if (auto pecas = coletado.find("pecas"); pecas != coletado.end() && pecas->is_array()) {
    m.pecas_baixadas = static_cast<std::uint32_t>(pecas->size());
    for (const Json& peca : *pecas) m.bytes_baixados += bytes_estimados(peca);
  }
  ResultadoJob r;
  r.ok = true;
  r.resultado = std::move(coletado);
  r.metricas = std::move(m);
  return r;
}

}  // namespace

// Fills just the hooks left empty, so a test can replace one of them and keep the real others.
GanchosJob ganchos_reais(GanchosJob g) {
  if (!g.subir_chrome) g.subir_chrome = subir_chrome;
  if (!g.derrubar_orfao) g.derrubar_orfao = derrubar_chrome_orfao;
  if (!g.viva) g.viva = viva_real;
  if (!g.garantir_aba) g.garantir_aba = garantir_aba_tribunal;
  if (!g.aplicar_freio) g.aplicar_freio = freio_real;
  if (!g.operacoes) {
    g.operacoes = [](const SessaoChrome& s) { return operacoes_da_aba(s.aba); };
  }
  if (!g.relogio) g.relogio = &base::relogio_real();
  if (!g.dormidor) g.dormidor = &base::dormidor_real();
  return g;
}

// Accepts the integer 1 alone. The parser stores a non-negative number as unsigned while code may
// build a signed one, so both forms are checked; 1.0, "1" and true all give false.
bool contrato_carrega_playbook(const Json& payload) {
  if (!payload.is_object()) return false;
  auto it = payload.find("contrato");
  if (it == payload.end()) return false;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>() == 1;
  return it->is_number_integer() && it->get<std::int64_t>() == 1;
}

// Works out the decoded size from the length of the base64 text, without decoding it. "TWFu" gives
// 4 / 4 * 3 = 3 bytes, and "TQ==" gives 3 - 2 = 1. A missing or non-text content gives 0.
std::uint64_t bytes_estimados(const Json& peca) {
  std::string_view b64;
  if (peca.is_object()) {
    if (auto it = peca.find("conteudo_base64"); it != peca.end() && it->is_string()) {
      b64 = it->get_ref<const std::string&>();
    }
  }
  // Signed because the subtraction can go below zero: a text of just "==" gives 0 - 2, which the
  // last line turns into 0.
  std::int64_t iguais = 0;
  for (auto i = b64.rbegin(); i != b64.rend() && *i == '='; ++i) ++iguais;
  const std::int64_t n = static_cast<std::int64_t>(b64.size() / 4) * 3 - iguais;
  return n > 0 ? static_cast<std::uint64_t>(n) : 0;
}

// The context, registry and job are held by reference across suspensions and must outlive the
// task. Nothing else may erase this court's entry meanwhile, since the session is used through a
// pointer into the registry.
base::Tarefa<SaidaJob> executar_job(const ApiAgente& api, RegistroSessoes& registro,
                                    const JobRemoto& job, GanchosJob ganchos_dados) {
  const GanchosJob ganchos = ganchos_reais(std::move(ganchos_dados));
  const std::string& codigo = job.tribunal_codigo;

  auto obtido = co_await obter_playbook(api, job);
  if (!obtido) co_return std::unexpected(std::move(obtido.error()));
  const Playbook& playbook = obtido->playbook;
  const std::vector<std::string> freio = variantes_nunca_url(playbook.interdicoes);

  auto sessao = co_await obter_sessao(registro, codigo, ganchos);
  if (!sessao) co_return std::unexpected(std::move(sessao.error()));
  // Taken after the session is ready, so the time Chrome needs to start does not count in the
  // job's duration.
  InstanteJob inicio = ganchos.relogio->agora();
  const VariaveisProcesso variaveis = variaveis_processo(job);

  std::optional<ResultadoJob> resultado;
  std::optional<FalhaPasso> falha;
  // A missing flow, or one without an assertion, is settled before the brake and the steps. Both
  // set resultado directly and leave falha empty, so they never invalidate the session.
  auto fluxo = playbook.fluxos.find(std::string(FLUXO_JOB));
  if (fluxo == playbook.fluxos.end()) {
    resultado = falha_de_fluxo(
        fmt::format("playbook de {} não tem fluxo {}", playbook.tribunal, FLUXO_JOB), inicio,
        ganchos.relogio->agora());
  } else if (!tem_assercao(fluxo->second)) {
    resultado = falha_de_fluxo(
        fmt::format("playbook do {} não tem asserção em {}: não dá para distinguir processo "
                    "lido de tela de login",
                    playbook.tribunal, FLUXO_JOB),
        inicio, ganchos.relogio->agora());
  } else {
    // The brake goes on before the first step, and no step runs without it: if it fails while
    // Chrome is alive, that error becomes the job's failure.
    auto freado = co_await ganchos.aplicar_freio((*sessao)->chrome, freio);
    if (!freado && !ganchos.viva((*sessao)->chrome)) {
      // The brake failed because the Chrome is gone: one new Chrome for
      // this job, whose time starts once it is up.
      registro.sessoes.erase(codigo);
      // The old pointer died with the erased entry, so it must be replaced before the next use. If
      // no new Chrome starts, the job ends here in an error text and the cache updates below are
      // skipped.
      sessao = co_await obter_sessao(registro, codigo, ganchos);
      if (!sessao) co_return std::unexpected(std::move(sessao.error()));
      inicio = ganchos.relogio->agora();
      freado = co_await ganchos.aplicar_freio((*sessao)->chrome, freio);
    }
    if (!freado) {
      falha = FalhaPasso(std::move(freado.error()));
    } else {
      DadosColetados dados;
      auto feitos = co_await rodar_passos(ganchos.operacoes((*sessao)->chrome), playbook,
                                          fluxo->second, variaveis, dados, ganchos);
      if (!feitos) {
        falha = std::move(feitos.error());
      } else {
        resultado = concluir(std::move(dados), *feitos, job, obtido->carregado, inicio,
                             ganchos.relogio->agora());
      }
    }
  }
  // Up to here exactly one of resultado and falha is set. After this line resultado always holds a
  // value, which the dereferences below rely on.
  if (falha) resultado = resultado_da_falha(*falha, inicio, ganchos.relogio->agora());

  const auto* nao_cumpriu = falha ? std::get_if<NaoCumpriu>(&*falha) : nullptr;
  // Just an unmet step whose senao is pedir_intervencao invalidates the session. An unmet step
  // with another senao, or a failure of another kind, does not.
  const bool invalidar = nao_cumpriu && nao_cumpriu->senao == Senao::pedir_intervencao;
  tocar_entrada_cache(registro.sessoes, codigo, invalidar, resultado->ok, ganchos.relogio->agora());
  // Runs for failed jobs too, so the session flow stored for the court follows the playbook last
  // used.
  gravar_sessao_cache(registro.sessoes, codigo,
                      buscar_fluxo_sessao(playbook, variaveis_processo(job)));
  co_return std::move(*resultado);
}

}  // namespace lexoria
