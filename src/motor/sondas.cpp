#include "src/motor/sondas.h"

#include <atomic>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "src/motor/scripts_pagina.h"
#include "src/playbook/interdicoes.h"
#include "src/playbook/texto.h"

namespace lexoria {

namespace asio = boost::asio;

namespace {

constexpr std::chrono::milliseconds kIntervaloSonda{250};

AlvoClique alvo_da_resposta(const Json& resposta, const std::string& seletor,
                            const Interdicoes& interdicoes) {
  AlvoClique alvo;
  alvo.seletor = seletor;
  if (auto t = resposta.find("texto"); t != resposta.end() && t->is_string()) {
    alvo.texto = t->get<std::string>();
  }
  if (auto f = resposta.find("form_post"); f != resposta.end()) {
    alvo.form_post = f->is_boolean() && f->get<bool>();
  }
  auto c = resposta.find("casou");
  if (c != resposta.end() && c->is_array()) {
    for (const auto& entrada : *c) {
      if (entrada.is_string()) alvo.casou.push_back(entrada.get<std::string>());
    }
  } else {
    // Without a list of its own the probe cannot vouch for the element: every
    // rule counts as matched.
    alvo.casou = interdicoes.nunca_clicar;
  }
  return alvo;
}

std::vector<std::string> textos_de(const Json& descricao, const char* chave) {
  std::vector<std::string> textos;
  auto lista = descricao.find(chave);
  if (lista == descricao.end() || !lista->is_array()) return textos;
  for (const auto& t : *lista) {
    if (t.is_string()) textos.push_back(t.get<std::string>());
  }
  return textos;
}

bool http_ou_https(std::string_view url) {
  return url.starts_with("http://") || url.starts_with("https://");
}

// One described element with what a click on it also acts on: the labels of
// the controls around it and the addresses of its link and form. An element
// without a label of its own takes the nearest control's (an icon inside a
// button is that button).
Veredito julgar_descricao(const Interdicoes& interdicoes, const std::string& seletor,
                          const Json& descricao) {
  AlvoClique alvo = alvo_da_resposta(descricao, seletor, interdicoes);
  const std::vector<std::string> acima = textos_de(descricao, "acima");
  if (normalizar_texto(alvo.texto).empty()) {
    for (const std::string& t : acima) {
      if (!normalizar_texto(t).empty()) {
        alvo.texto = t;
        break;
      }
    }
  }
  if (auto v = checar_clique(interdicoes, alvo); !v) return v;
  for (const std::string& t : acima) {
    if (normalizar_texto(t).empty()) continue;
    AlvoClique controle = alvo;
    controle.texto = t;
    if (auto v = checar_clique(interdicoes, controle); !v) return v;
  }
  // Links written as scripts or fragments lead nowhere by themselves; what
  // they make the page load meets the network brake.
  for (const std::string& destino : textos_de(descricao, "destinos")) {
    if (!http_ou_https(destino)) continue;
    if (auto v = checar_url(interdicoes, destino); !v) return v;
  }
  return {};
}

using CanalAchado = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

struct EstadoEspera {
  explicit EstadoEspera(asio::any_io_executor ex) : achado(ex, 1) {}
  CanalAchado achado;
  std::atomic<bool> parar{false};
};

Tarefa<void> sondar_ate_achar(std::shared_ptr<OperacoesAba> aba, std::string seletor,
                              std::shared_ptr<EstadoEspera> estado, base::Dormidor& dormidor) {
  while (!estado->parar.load()) {
    auto r = co_await aba->buscar_elemento(seletor);
    if (estado->parar.load()) co_return;
    if (r) {
      estado->achado.try_send(boost::system::error_code{});
      co_return;
    }
    co_await dormidor.dormir(kIntervaloSonda);
  }
}

}  // namespace

Tarefa<ResultadoPasso> sondar_clique(OperacoesAba& aba, const std::string& seletor,
                                     std::size_t indice, const Interdicoes& interdicoes) {
  auto resposta =
      co_await aba.avaliar(script_sonda_clique(seletor, indice, interdicoes.nunca_clicar));
  if (!resposta) co_return falha_passo(std::move(resposta).error());
  if (!resposta->is_object()) {
    co_return falha_passo(base::Erro(
        fmt::format("resposta inesperada da sonda de clique: {}", literal_js(*resposta))));
  }
  auto existe = resposta->find("existe");
  if (existe == resposta->end() || !existe->is_boolean() || !existe->get<bool>()) {
    co_return ResultadoPasso{};
  }
  if (auto v = julgar_descricao(interdicoes, seletor, *resposta); !v) {
    co_return falha_passo(Interdicao{std::move(v).error()});
  }
  // Something else lies where the click would land: it, not the element,
  // would take the click.
  if (auto atingido = resposta->find("atingido"); atingido != resposta->end() && atingido->is_object()) {
    if (auto v = julgar_descricao(interdicoes, seletor, *atingido); !v) {
      co_return falha_passo(Interdicao{std::move(v).error()});
    }
    co_return falha_passo(Interdicao{std::string(RECUSA_CLIQUE_DESVIADO)});
  }
  co_return ResultadoPasso{};
}

Tarefa<void> sondar_seletor(std::shared_ptr<OperacoesAba> aba, std::string seletor,
                            base::Dormidor& dormidor) {
  for (;;) {
    auto achado = co_await aba->buscar_elemento(seletor);
    if (achado) co_return;
    co_await dormidor.dormir(kIntervaloSonda);
  }
}

Tarefa<base::Resultado<void>> esperar_seletor(std::shared_ptr<OperacoesAba> aba,
                                              std::string seletor,
                                              std::chrono::milliseconds limite,
                                              const base::Relogio& relogio,
                                              base::Dormidor& dormidor) {
  using namespace asio::experimental::awaitable_operators;
  const auto prazo = relogio.agora() + limite;
  auto erro = [&] {
    return base::falha(fmt::format("seletor {} não apareceu em {}", seletor,
                                   duracao_curta(limite)),
                       base::TipoErro::tempo_esgotado);
  };
  if (relogio.agora() >= prazo) co_return erro();

  // The polling runs as a task of its own so that the deadline can abandon a
  // query in flight instead of waiting for the browser to answer it.
  auto executor = co_await asio::this_coro::executor;
  auto estado = std::make_shared<EstadoEspera>(executor);
  asio::co_spawn(executor, sondar_ate_achar(aba, seletor, estado, dormidor), asio::detached);

  boost::system::error_code ec_canal;
  auto vencedor = co_await (
      estado->achado.async_receive(asio::redirect_error(asio::use_awaitable, ec_canal)) ||
      dormidor.dormir(prazo - relogio.agora()));
  estado->parar.store(true);
  if (vencedor.index() == 0 && !ec_canal) co_return base::Resultado<void>{};
  co_return erro();
}

std::string duracao_curta(std::chrono::milliseconds d) {
  const auto ms = d.count();
  if (ms <= 0) return "0ns";
  if (ms < 1000) return fmt::format("{}ms", ms);
  std::string texto = fmt::format("{}", ms / 1000);
  if (const auto resto = ms % 1000; resto != 0) {
    std::string fracao = fmt::format("{:03}", resto);
    while (!fracao.empty() && fracao.back() == '0') fracao.pop_back();
    texto += "." + fracao;
  }
  return texto + "s";
}

}  // namespace lexoria
