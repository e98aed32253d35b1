/*
 * Turns a step's failure, with the job's start and end times, into the ResultadoJob to post.
 * resultado_da_falha is the way in: a refusal goes through resultado_passo and
 * resultado_interdicao, while the other two variants get their metrics there and their message
 * from texto_da_falha. Both paths end in resultado_erro_passo, which marks the result failed and
 * cuts the message.
 */
#include "src/motor/falha_passo.h"

#include <fmt/format.h>

#include "base/texto.h"

namespace lexoria {

namespace {
// Inherits the call operator of each lambda, so std::visit picks one by the type held; an
// alternative that no lambda accepts stops the build.
template <class... F>
struct Visitante : F... {
  using F::operator()...;
};
}  // namespace

Metricas resultado_passo(InstanteJob inicio, std::string texto, InstanteJob agora) {
  Metricas m;
  m.duracao_ms = duracao_ms(inicio, agora);
  m.modo = Modo::playbook;
  m.interdicao_atingida = base::cortar_texto(texto, LIMITE_INTERDICAO_BYTES);
  return m;
}

ResultadoJob resultado_interdicao(std::string_view texto, Metricas metricas) {
  // The cut applies to the whole message, so an over-long refusal text loses
  // the closing sentence rather than the rule that fired.
  return resultado_erro_passo(
      fmt::format("Passo abortado por interdição ({}). Nenhum ato foi praticado.", texto),
      std::move(metricas));
}

ResultadoJob resultado_erro_passo(std::string_view texto, Metricas metricas) {
  ResultadoJob r;
  r.ok = false;
  r.erro = base::cortar_texto(texto, LIMITE_ERRO_BYTES);
  r.metricas = std::move(metricas);
  return r;
}

std::string texto_da_falha(const FalhaPasso& falha) {
  return std::visit(
      Visitante{
          [](const NaoCumpriu& f) {
            return fmt::format("passo {} não se cumpriu (senao={})", f.resumo,
                               nome_exibicao(f.senao));
          },
          [](const Interdicao& f) { return f.texto; },
          [](const base::Erro& e) { return e.mensagem(); },
      },
      falha);
}

ResultadoJob resultado_da_falha(const FalhaPasso& falha, InstanteJob inicio,
                                InstanteJob agora) {
  if (const auto* i = std::get_if<Interdicao>(&falha)) {
    // The message gets the full text and only the metrics the shortened one.
    return resultado_interdicao(i->texto, resultado_passo(inicio, i->texto, agora));
  }
  Metricas m;
  m.duracao_ms = duracao_ms(inicio, agora);
  m.modo = Modo::playbook;
  // An error leaves passo_que_quebrou unset.
  if (const auto* n = std::get_if<NaoCumpriu>(&falha)) m.passo_que_quebrou = n->resumo;
  return resultado_erro_passo(texto_da_falha(falha), std::move(m));
}

}  // namespace lexoria
