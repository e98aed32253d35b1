// The connection task and the browser-wide network brake.
#include "src/navegador/freio.h"

#include <cstdio>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "src/navegador/chrome.h"

// Command parameters are built in a statement of their own: g++ 12 rejects
// a braced JSON initialiser inside an expression that holds a co_await.
namespace lexoria {
namespace {

void imprimir(const std::string& linha) { std::fprintf(stderr, "%s\n", linha.c_str()); }

std::string texto_de(const Json& j, const char* ponteiro) {
  const Json::json_pointer p(ponteiro);
  if (!j.contains(p) || !j.at(p).is_string()) return {};
  return j.at(p).get<std::string>();
}

Tarefa<void> relatar(Tarefa<base::Resultado<Json>> comando, const char* modelo) {
  auto r = co_await std::move(comando);
  if (!r) imprimir(fmt::format(fmt::runtime(modelo), r.error().mensagem()));
}

// A target the browser auto-attached and holds before it runs: pages get the
// bearer hook like the court tab, then every target is let go. Both commands
// go out together: a held target may answer the script only once it runs.
Tarefa<void> preparar_alvo(std::shared_ptr<ConexaoDevtools> conexao, EventoDevtools evento) {
  using namespace boost::asio::experimental::awaitable_operators;
  const std::string sessao = texto_de(evento.parametros, "/sessionId");
  if (sessao.empty()) co_return;
  const bool pagina = texto_de(evento.parametros, "/targetInfo/type") == "page";
  const bool esperando =
      evento.parametros.is_object() && evento.parametros.value("waitingForDebugger", false);
  Json script = {{"source", SCRIPT_GANCHO_BEARER}};
  auto gancho = relatar(conexao->comando("Page.addScriptToEvaluateOnNewDocument", std::move(script), sessao),
                        "não consegui preparar uma nova aba: {}");
  auto soltar = relatar(conexao->comando("Runtime.runIfWaitingForDebugger", Json::object(), sessao),
                        "não consegui liberar uma nova aba: {}");
  if (pagina && esperando) {
    co_await (std::move(gancho) && std::move(soltar));
  } else if (pagina) {
    co_await std::move(gancho);
  } else if (esperando) {
    co_await std::move(soltar);
  }
}

}  // namespace

Tarefa<void> tarefa_conexao_chrome(std::shared_ptr<ConexaoDevtools> conexao) {
  for (;;) {
    auto r = co_await conexao->proximo_evento();
    if (!r) co_return;
  }
}

std::shared_ptr<Assinatura> assinar_freio(const Aba& aba) {
  // Every session: requests paused by the browser-wide patterns arrive on the
  // browser's own session or on the target's.
  return aba.conexao()->assinar({"Fetch.requestPaused", "Target.attachedToTarget"}, std::nullopt);
}

Tarefa<void> tarefa_freio_de_rede(std::shared_ptr<Aba> aba, std::shared_ptr<Assinatura> eventos) {
  auto conexao = aba->conexao();
  for (;;) {
    auto evento = co_await eventos->proximo();
    if (!evento) co_return;
    if (evento->metodo == "Target.attachedToTarget") {
      // Beside the refusals, not before them: a new tab's first request may
      // be paused already, and the tab answers nothing until it is refused.
      boost::asio::co_spawn(co_await boost::asio::this_coro::executor,
                            preparar_alvo(conexao, std::move(*evento)), boost::asio::detached);
      continue;
    }
    // Answered on the session that paused it.
    Json recusa = {{"requestId", texto_de(evento->parametros, "/requestId")}, {"errorReason", "BlockedByClient"}};
    auto r = co_await conexao->comando(
        "Fetch.failRequest",
        std::move(recusa),
        evento->sessao);
    if (!r) {
      imprimir(fmt::format("freio de rede não recusou {}: {}",
                           texto_de(evento->parametros, "/request/url"), r.error().mensagem()));
    }
  }
}

Json padroes_freio(const std::vector<std::string>& variantes) {
  Json padroes = Json::array();
  for (const auto& s : variantes) {
    padroes.push_back({{"urlPattern", fmt::format("*{}*", s)}, {"requestStage", "Request"}});
  }
  return padroes;
}

Tarefa<base::Resultado<void>> aplicar_freio_de_rede(const Aba& aba,
                                                     const std::vector<std::string>& variantes) {
  std::string metodo = variantes.empty() ? "Fetch.disable" : "Fetch.enable";
  Json parametros = variantes.empty() ? Json::object() : Json{{"patterns", padroes_freio(variantes)}};
  // The tab first, then the browser's own session, which covers every other
  // target: frames of other sites, popups, new tabs and workers.
  for (const std::string& sessao : {aba.id_sessao(), std::string()}) {
    auto r = co_await aba.conexao()->comando(metodo, parametros, sessao);
    if (!r) co_return base::falha(fmt::format("freio de rede não aplicado ({})", r.error().mensagem()));
  }
  co_return base::Resultado<void>{};
}

}  // namespace lexoria
