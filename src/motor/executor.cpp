/*
 * Turns one playbook step into calls on the tab: a switch on the step's action picks a coroutine,
 * which reads the optional fields it needs and drives the page through OperacoesAba. Trouble
 * travels back as a FalhaPasso of one of three kinds: a step not met, which carries its `senao`, a
 * refusal under the rules, or a plain error. The steps that collect something write to `dados`
 * last, once the page's answer has passed their checks. Nothing else is kept here from one step to
 * the next.
 */
#include "src/motor/executor.h"

#include <array>

#include <fmt/format.h>

#include "base/texto.h"
#include "src/motor/pdpj.h"
#include "src/motor/scripts_pagina.h"
#include "src/motor/sondas.h"
#include "src/playbook/interdicoes.h"
#include "src/playbook/resumo.h"

namespace lexoria {

namespace {

// The error text in `baixar` spells out this limit by hand, so the two must change together.
constexpr std::size_t kMaximoDocumentos = 10;

// An absent field becomes empty text, so a step without a selector is not stopped here: the empty
// selector goes on to the tab.
std::string texto_de(const std::optional<std::string>& campo) {
  return campo.value_or(std::string{});
}

std::unexpected<FalhaPasso> nao_cumpriu(const Passo& passo) {
  return falha_passo(NaoCumpriu{resumo_passo(passo), passo.senao});
}

std::unexpected<FalhaPasso> erro(std::string mensagem) {
  return falha_passo(base::Erro(std::move(mensagem)));
}

std::unexpected<FalhaPasso> resposta_inesperada(std::string_view o_que, const Json& resposta) {
  return erro(fmt::format("resposta inesperada {}: {}", o_que,
                          base::cortar_texto(literal_js(resposta), 300)));
}

// Variables are filled in before the check, so the rules judge the very address that is visited
// and not its template.
Tarefa<ResultadoPasso> navegar(OperacoesAba& aba, const Interdicoes& interdicoes,
                               const Passo& passo, const VariaveisProcesso& variaveis) {
  const std::string url = preencher_variaveis(texto_de(passo.url), variaveis);
  if (auto v = checar_url(interdicoes, url); !v) {
    co_return falha_passo(Interdicao{std::move(v).error()});
  }
  auto r = co_await aba.navegar(url);
  if (!r) co_return falha_passo(std::move(r).error());
  co_return ResultadoPasso{};
}

// A failed probe goes back unchanged and keeps its own kind. A failed lookup after it, whatever
// the cause, becomes NaoCumpriu with the step's `senao`, and its text is dropped.
Tarefa<ResultadoPasso> clicar(OperacoesAba& aba, const Interdicoes& interdicoes,
                              const Passo& passo) {
  const std::string seletor = texto_de(passo.seletor);
  auto sonda = co_await sondar_clique(aba, seletor, 0, interdicoes);
  if (!sonda) co_return sonda;
  auto elemento = co_await aba.buscar_elemento(seletor);
  if (!elemento) co_return nao_cumpriu(passo);
  // The page may change between the probe and the press: the click holds
  // the rules itself where it lands.
  co_return co_await aba.clicar(*elemento, interdicoes);
}

// Focus has to come before the insertion, because `inserir_texto` names no element. A missing
// element counts as a step not met, while a failed focus or insertion is a plain error.
Tarefa<ResultadoPasso> digitar(OperacoesAba& aba, const Passo& passo,
                               const VariaveisProcesso& variaveis) {
  const std::string texto = preencher_variaveis(texto_de(passo.valor), variaveis);
  auto elemento = co_await aba.buscar_elemento(texto_de(passo.seletor));
  if (!elemento) co_return nao_cumpriu(passo);
  auto foco = co_await aba.focar(*elemento);
  if (!foco) co_return falha_passo(std::move(foco).error());
  auto insercao = co_await aba.inserir_texto(texto);
  if (!insercao) co_return falha_passo(std::move(insercao).error());
  co_return ResultadoPasso{};
}

Tarefa<ResultadoPasso> esperar(std::shared_ptr<OperacoesAba> aba, const Passo& passo) {
  // The wait's own text is dropped: the office reads the step and its senao.
  std::string seletor = texto_de(passo.seletor);
  const auto limite = teto_do_passo(passo);
  auto achou = co_await esperar_seletor(std::move(aba), std::move(seletor), limite);
  if (!achou) co_return nao_cumpriu(passo);
  co_return ResultadoPasso{};
}

// A null answer from the page is still a success and is stored as null under the key.
Tarefa<ResultadoPasso> extrair(OperacoesAba& aba, const Passo& passo, DadosColetados& dados) {
  const std::string chave = destino_ou_dados(passo.destino);
  auto resposta = co_await aba.avaliar(
      script_extracao(modo_extracao(passo.como), texto_de(passo.seletor)));
  if (!resposta) co_return falha_passo(std::move(resposta).error());
  dados[chave] = std::move(*resposta);
  co_return ResultadoPasso{};
}

// Works in three passes: list the targets, judge each one, then fetch them all with a single
// script. A failure in any pass leaves `dados` untouched.
Tarefa<ResultadoPasso> baixar(OperacoesAba& aba, const Interdicoes& interdicoes,
                              const Passo& passo, DadosColetados& dados) {
  const std::string seletor = texto_de(passo.seletor);
  auto alvos = co_await aba.avaliar(script_alvos_download(seletor));
  if (!alvos) co_return falha_passo(std::move(alvos).error());
  if (!alvos->is_array()) co_return resposta_inesperada("dos links de download", *alvos);
  if (alvos->empty() || alvos->size() > kMaximoDocumentos) {
    co_return erro("A consulta precisa devolver entre 1 e 10 PDFs por coleta.");
  }
  // Every target is judged before the first download, so a refused third
  // link means not even the first two are fetched.
  for (std::size_t i = 0; i < alvos->size(); ++i) {
    // The same index serves the target list and the probe, so entry i of the list must belong to
    // the i-th element matching the selector. Otherwise the probe would judge one link and the URL
    // check another.
    auto sonda = co_await sondar_clique(aba, seletor, i, interdicoes);
    if (!sonda) co_return sonda;
    const Json& alvo = (*alvos)[i];
    const auto url = alvo.is_object() ? alvo.find("url") : alvo.end();
    // The order of these tests matters: `url` may be dereferenced only after it is known not to be
    // the end iterator.
    if (!alvo.is_object() || url == alvo.end() || !url->is_string()) {
      co_return erro("Documento sem URL de download");
    }
    if (auto v = checar_url(interdicoes, url->get<std::string>()); !v) {
      co_return falha_passo(Interdicao{std::move(v).error()});
    }
  }
  auto pecas = co_await aba.avaliar(script_baixar(*alvos));
  if (!pecas) co_return falha_passo(std::move(pecas).error());
  // An object with a text `erro` is the script's own failure message; any other object falls
  // through to the array check and is reported as unexpected.
  if (pecas->is_object()) {
    if (auto e = pecas->find("erro"); e != pecas->end() && e->is_string()) {
      co_return erro(e->get<std::string>());
    }
  }
  if (!pecas->is_array()) co_return resposta_inesperada("do download", *pecas);
  // The default key here is "pecas", unlike the "dados" that `extrair` falls back to.
  dados[passo.destino.value_or("pecas")] = std::move(*pecas);
  co_return ResultadoPasso{};
}

Tarefa<ResultadoPasso> pdpj(OperacoesAba& aba, const Interdicoes& interdicoes,
                            const Passo& passo, const VariaveisProcesso& variaveis,
                            DadosColetados& dados) {
  const std::string cnj = preencher_variaveis(passo.valor.value_or("{{cnj}}"), variaveis);
  const std::string digitos = base::somente_digitos(cnj);
  const std::array<std::string, 2> urls{url_lista_pdpj(digitos), url_detalhe_pdpj(digitos)};
  // Both addresses are judged before the script starts, so a refused detail address also stops the
  // list query.
  for (const std::string& url : urls) {
    if (auto v = checar_url(interdicoes, url); !v) {
      co_return falha_passo(Interdicao{std::move(v).error()});
    }
  }
  const auto teto = static_cast<std::uint64_t>(teto_do_passo(passo).count());
  auto resposta = co_await aba.avaliar(script_consulta_pdpj(cnj, teto));
  if (!resposta) co_return falha_passo(std::move(resposta).error());
  if (!resposta->is_object()) co_return resposta_inesperada("da consulta", *resposta);
  // Unlike in `baixar`, the mere presence of `erro` means failure, even when it is null or a
  // number; only its wording then becomes generic.
  if (auto e = resposta->find("erro"); e != resposta->end()) {
    if (e->is_string()) co_return erro(e->get<std::string>());
    co_return erro(fmt::format("Falha na consulta ao {}.", DOMINIO_JUDICIARIO));
  }
  // The answer's top-level keys are merged straight in and `destino` is not consulted: {"a": 1,
  // "b": 2} sets dados["a"] and dados["b"]. An empty object adds nothing and still succeeds.
  for (auto& [chave, valor] : resposta->items()) dados[chave] = std::move(valor);
  co_return ResultadoPasso{};
}

}  // namespace

std::string destino_ou_dados(const std::optional<std::string>& destino) {
  return destino.value_or("dados");
}

std::chrono::milliseconds teto_do_passo(const Passo& passo) {
  if (!passo.teto_ms) return TETO_PADRAO;
  // Far beyond any real wait; keeps the deadline arithmetic from overflowing.
  constexpr std::uint64_t kMaximo = std::uint64_t{1} << 40;
  // The clamp comes before the signed cast: a `teto_ms` of 2^63 would otherwise turn negative, but
  // yields 2^40 ms, about 35 years. Zero stays zero and does not select the default.
  return std::chrono::milliseconds(
      static_cast<std::int64_t>(std::min(*passo.teto_ms, kMaximo)));
}

// The coroutine's own `aba` keeps the tab alive while a handler works through a plain reference.
Tarefa<ResultadoPasso> executar_passo(std::shared_ptr<OperacoesAba> aba,
                                      const Interdicoes& interdicoes, const Passo& passo,
                                      const VariaveisProcesso& variaveis,
                                      DadosColetados& dados) {
  switch (passo.acao) {
    case Acao::navegar: co_return co_await navegar(*aba, interdicoes, passo, variaveis);
    case Acao::clicar: co_return co_await clicar(*aba, interdicoes, passo);
    case Acao::digitar: co_return co_await digitar(*aba, passo, variaveis);
    case Acao::esperar: co_return co_await esperar(aba, passo);
    case Acao::extrair: co_return co_await extrair(*aba, passo, dados);
    case Acao::baixar: co_return co_await baixar(*aba, interdicoes, passo, dados);
    case Acao::pdpj: co_return co_await pdpj(*aba, interdicoes, passo, variaveis, dados);
  }
  // Reached only when `acao` holds a value outside the cases above.
  co_return erro("ação desconhecida");
}

Tarefa<ResultadoPasso> executar_passo(std::shared_ptr<Aba> aba, const Interdicoes& interdicoes,
                                      const Passo& passo, const VariaveisProcesso& variaveis,
                                      DadosColetados& dados) {
  co_return co_await executar_passo(operacoes_da_aba(std::move(aba)), interdicoes, passo,
                                    variaveis, dados);
}

}  // namespace lexoria
