// Tab operations built on DevTools commands of the tab's own session.
#include <algorithm>
#include <type_traits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "src/navegador/devtools.h"
#include "src/navegador/freio.h"

// Command parameters are built in a statement of their own: g++ 12 rejects
// a braced JSON initialiser inside an expression that holds a co_await.
namespace lexoria {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// Drives one browser tab by turning operations into DevTools commands and reading their JSON
// replies. Commands and event subscriptions go through Aba::comando and Aba::assinar, which add
// the tab's session id, so one connection can serve several tabs. A failed command's error is
// handed to the caller unchanged, while script replies pass through valor_da_resposta, which turns
// a page exception into an error as well. An Elemento from buscar_elemento carries the object id
// that chamar_funcao, and focar through it, need to reach the node in the page.
std::string texto_excecao(const Json& detalhes) {
  if (auto e = detalhes.find("exception"); e != detalhes.end() && e->is_object()) {
    if (auto d = e->find("description"); d != e->end() && d->is_string()) return d->get<std::string>();
    // Reached when the page throws something other than an Error object: a thrown "x" gives x and
    // a thrown 42 is dumped as 42. A thrown null falls through to the general text below.
    if (auto v = e->find("value"); v != e->end() && !v->is_null()) {
      return v->is_string() ? v->get<std::string>() : v->dump();
    }
  }
  if (auto t = detalhes.find("text"); t != detalhes.end() && t->is_string()) return t->get<std::string>();
  return "exceção na página";
}

// The value of a Runtime reply made with returnByValue, or the page's
// exception as an error.
base::Resultado<Json> valor_da_resposta(const Json& resposta) {
  // Checked before the result, because a reply about a thrown exception can carry a result too,
  // which would otherwise pass for the script's value.
  if (auto d = resposta.find("exceptionDetails"); d != resposta.end()) {
    return base::falha(fmt::format("o script falhou na página: {}", texto_excecao(*d)));
  }
  auto r = resposta.find("result");
  if (r == resposta.end() || !r->is_object()) return Json(nullptr);
  if (auto v = r->find("value"); v != r->end()) return *v;
  return Json(nullptr);  // undefined, or a value that JSON cannot carry
}

// A field deep inside a reply, or `padrao` when any step is missing or of
// another type: the browser's replies are outside input.
template <class T>
T ler(const Json& j, const char* ponteiro, T padrao) {
  // A non-empty JSON pointer must start with a slash, or its constructor throws.
  const Json::json_pointer p(ponteiro);
  if (!j.contains(p)) return padrao;
  const Json& v = j.at(p);
  if constexpr (std::is_same_v<T, std::string>) {
    return v.is_string() ? v.get<std::string>() : padrao;
  } else {
    // Only integers pass: 7 is returned, while 7.5 or the string "7" gives padrao.
    return v.is_number_integer() ? v.get<T>() : padrao;
  }
}

bool eh_funcao(const Json& resposta) {
  auto r = resposta.find("result");
  return r != resposta.end() && ler(*r, "/type", std::string()) == "function";
}

}  // namespace

// A null regras_freio is replaced by a fresh set of rules owned by this tab, so regras_freio_
// starts non-null. A set passed in stays shared with whoever else holds it. conexao gets no such
// fallback and must not be null.
Aba::Aba(std::shared_ptr<ConexaoDevtools> conexao, std::string id_alvo, std::string id_sessao,
         std::shared_ptr<RegrasFreio> regras_freio)
    : conexao_(std::move(conexao)),
      id_alvo_(std::move(id_alvo)),
      id_sessao_(std::move(id_sessao)),
      regras_freio_(regras_freio ? std::move(regras_freio) : std::make_shared<RegrasFreio>()) {}

Tarefa<base::Resultado<Json>> Aba::comando(std::string metodo, Json parametros) {
  co_return co_await conexao_->comando(std::move(metodo), std::move(parametros), id_sessao_);
}

std::shared_ptr<Assinatura> Aba::assinar(std::vector<std::string> metodos) {
  return conexao_->assinar(std::move(metodos), id_sessao_);
}

// Returns once the new document's load event arrives, not when the browser merely accepts the
// command. The command and the wait for loading each have their own limit: with 10000 ms, a reply
// after 4000 ms still leaves the load until about 14000 ms.
Tarefa<base::Resultado<void>> Aba::navegar(std::string url) {
  // Subscribed before the command, so the load event cannot slip past.
  auto ciclo = assinar({"Page.lifecycleEvent"});
  Json pedido = {{"url", url}};
  auto r = co_await comando("Page.navigate", std::move(pedido));
  if (!r) co_return std::unexpected(std::move(r.error()));
  // Page.navigate reports a failed load, such as an unresolved host, inside a successful reply, so
  // checking the command's error alone would miss it.
  if (auto e = r->find("errorText"); e != r->end() && e->is_string() && !e->get<std::string>().empty()) {
    co_return base::falha(fmt::format("a navegação para {} falhou: {}", url, e->get<std::string>()));
  }
  auto loader = r->find("loaderId");
  if (loader == r->end() || !loader->is_string() || loader->get<std::string>().empty()) {
    co_return base::Resultado<void>{};  // same document: nothing to load
  }
  const std::string id_loader = loader->get<std::string>();

  auto executor = co_await asio::this_coro::executor;
  // Set once outside the loop, so unrelated lifecycle events cannot extend the wait.
  asio::steady_timer limite(executor, conexao_->limite_comando());
  for (;;) {
    // Whichever side finishes first cancels the other. A cancelled timer wait leaves the expiry as
    // it was, and as_tuple delivers its error code as a value instead of an exception.
    auto vez = co_await (ciclo->proximo() || limite.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (vez.index() == 1) {
      co_return base::falha(fmt::format("a página {} não terminou de carregar em {} ms", url,
                                        conexao_->limite_comando().count()),
                            base::TipoErro::tempo_esgotado);
    }
    auto& evento = std::get<0>(vez);
    // An empty event means the subscription has ended; events already queued are delivered before
    // that.
    if (!evento) co_return base::falha("conexão DevTools encerrada durante a navegação");
    const Json& p = evento->parametros;
    // The loader id ties the event to this navigation: a load from the previous document or from a
    // frame with its own loader is skipped.
    if (ler(p, "/name", std::string()) == "load" && ler(p, "/loaderId", std::string()) == id_loader) {
      co_return base::Resultado<void>{};
    }
  }
}

// Collects three handles for the first match: node id, backend id and object id. A missing node id
// or object id is an error, but a missing backend id is left as 0.
Tarefa<base::Resultado<Elemento>> Aba::buscar_elemento(std::string seletor) {
  Json pedido_documento = {{"depth", 0}};
  auto doc = co_await comando("DOM.getDocument", std::move(pedido_documento));
  if (!doc) co_return std::unexpected(std::move(doc.error()));
  const std::int64_t raiz = ler(*doc, "/root/nodeId", std::int64_t{0});
  Json pedido_busca = {{"nodeId", raiz}, {"selector", seletor}};
  auto achado = co_await comando("DOM.querySelector", std::move(pedido_busca));
  if (!achado) co_return std::unexpected(std::move(achado.error()));
  Elemento e;
  e.id_no = ler(*achado, "/nodeId", std::int64_t{0});
  // DOM.querySelector answers node id 0 when nothing matches, which is also what ler gives for a
  // missing field.
  if (e.id_no == 0) co_return base::falha(fmt::format("nenhum elemento casa com {}", seletor));
  Json pedido_descricao = {{"nodeId", e.id_no}};
  auto descrito = co_await comando("DOM.describeNode", std::move(pedido_descricao));
  if (!descrito) co_return std::unexpected(std::move(descrito.error()));
  e.id_no_backend = ler(*descrito, "/node/backendNodeId", std::int64_t{0});
  Json pedido_resolucao = {{"nodeId", e.id_no}};
  auto resolvido = co_await comando("DOM.resolveNode", std::move(pedido_resolucao));
  if (!resolvido) co_return std::unexpected(std::move(resolvido.error()));
  e.id_objeto = ler(*resolvido, "/object/objectId", std::string());
  if (e.id_objeto.empty()) co_return base::falha(fmt::format("o elemento de {} não pôde ser lido", seletor));
  co_return e;
}

Tarefa<base::Resultado<void>> Aba::focar(const Elemento& elemento) {
  auto r = co_await chamar_funcao(elemento, "function() { this.focus(); }");
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return base::Resultado<void>{};
}

// The command names no element: the text goes to whatever has focus in the page, so call focar
// first.
Tarefa<base::Resultado<void>> Aba::inserir_texto(std::string texto) {
  Json pedido = {{"text", std::move(texto)}};
  auto r = co_await comando("Input.insertText", std::move(pedido));
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return base::Resultado<void>{};
}

// Accepts an expression or the text of a function. "1 + 1" yields 2 from the first command; "() =>
// document.title" evaluates to a function, so its text is sent again to be called. Promises are
// awaited in the page, within the command's time limit.
Tarefa<base::Resultado<Json>> Aba::avaliar(std::string script) {
  Json pedido = {{"expression", script},
                                                 {"awaitPromise", true},
                                                 {"returnByValue", true}};
  auto r = co_await comando("Runtime.evaluate", std::move(pedido));
  if (!r) co_return std::unexpected(std::move(r.error()));
  if (!eh_funcao(*r)) co_return valor_da_resposta(*r);

  // A function text: call it, with the global object as `this`.
  Json pedido_global = {{"expression", "globalThis"}};
  // Sent without returnByValue on purpose: the reply must carry an object id, which callFunctionOn
  // needs as its target, rather than a copy of the value.
  auto global = co_await comando("Runtime.evaluate", std::move(pedido_global));
  if (!global) co_return std::unexpected(std::move(global.error()));
  const std::string id = ler(*global, "/result/objectId", std::string());
  Json pedido_chamada = {{"functionDeclaration", script},
                                                             {"objectId", id},
                                                             {"awaitPromise", true},
                                                             {"returnByValue", true}};
  auto chamada = co_await comando("Runtime.callFunctionOn", std::move(pedido_chamada));
  if (!chamada) co_return std::unexpected(std::move(chamada.error()));
  co_return valor_da_resposta(*chamada);
}

// Runs the declaration with the element as `this`, awaiting a returned promise. An argumentos that
// is not an array counts as no arguments.
Tarefa<base::Resultado<Json>> Aba::chamar_funcao(const Elemento& elemento, std::string declaracao,
                                                 Json argumentos) {
  Json args = Json::array();
  if (argumentos.is_array()) {
    // The protocol wants each argument wrapped in an object: ["a", 3] becomes [{"value": "a"},
    // {"value": 3}].
    for (auto& a : argumentos) args.push_back({{"value", std::move(a)}});
  }
  Json pedido = {{"functionDeclaration", declaracao},
                                                       {"objectId", elemento.id_objeto},
                                                       {"arguments", std::move(args)},
                                                       {"awaitPromise", true},
                                                       {"returnByValue", true}};
  auto r = co_await comando("Runtime.callFunctionOn", std::move(pedido));
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return valor_da_resposta(*r);
}

// The script runs in documents created from now on, not in the one already loaded. The returned
// identifier is empty if the reply lacks one, which is not treated as an error.
Tarefa<base::Resultado<std::string>> Aba::adicionar_script_novo_documento(std::string fonte) {
  Json pedido = {{"source", std::move(fonte)}};
  auto r = co_await comando("Page.addScriptToEvaluateOnNewDocument", std::move(pedido));
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return ler(*r, "/identifier", std::string());
}

}  // namespace lexoria
