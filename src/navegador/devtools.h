#pragma once
// A small DevTools-protocol client: one pipe pair per browser, in flatten mode
// (every target session shares that one pipe and is told apart by its
// sessionId).
//
// Threading: every method may be called from any coroutine on any executor.
// The pipe itself lives on a private strand. Replies are routed by command
// id and events by (sessionId, method); nothing moves until somebody pumps the
// connection with `proximo_evento` (the connection task does so for as long as
// the browser lives).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/erro.h"

namespace lexoria {

using Json = nlohmann::json;
template <class T>
using Tarefa = boost::asio::awaitable<T>;

// Limits of one connection. Tests shorten them; production keeps the defaults.
struct OpcoesConexao {
  std::chrono::milliseconds limite_comando{30'000};
  // Large enough for a 40 MiB evaluate result plus its JSON framing.
  std::size_t maximo_mensagem = std::size_t{256} * 1024 * 1024;
};

// One DevTools event as it arrived. `sessao` is empty for events of the
// browser's own session.
struct EventoDevtools {
  std::string metodo;
  std::string sessao;
  Json parametros;
};

// A queue of the events a consumer asked for. Events are queued whatever the
// consumer is doing, so the reader never waits for it; the queue closes when
// the connection ends (then `proximo` yields none) or when the subscription
// is released.
class Assinatura {
 public:
  virtual ~Assinatura() = default;
  // The next event, or none once the connection has ended and the queue is
  // drained.
  virtual Tarefa<std::optional<EventoDevtools>> proximo() = 0;
};

// One command of a batch: method and parameters.
struct ComandoDevtools {
  std::string metodo;
  Json parametros = Json::object();
};

class ConexaoDevtools : public std::enable_shared_from_this<ConexaoDevtools> {
 public:
  // A connection over a browser's DevTools pipe: commands are written to
  // `fd_comandos` and replies and events read from `fd_respostas`, each
  // message ended by a NUL byte. Takes ownership of both descriptors.
  static std::shared_ptr<ConexaoDevtools> abrir(boost::asio::any_io_executor executor,
                                                int fd_comandos, int fd_respostas,
                                                OpcoesConexao opcoes = {});

  virtual ~ConexaoDevtools() = default;

  // Sends one command and waits for its reply under the command limit. An
  // empty `sessao` addresses the browser's own session. The reply's `result`
  // on success; a protocol error, the time limit or a dropped connection is
  // an error value.
  virtual Tarefa<base::Resultado<Json>> comando(std::string metodo,
                                                Json parametros = Json::object(),
                                                std::string sessao = {}) = 0;

  // Sends the commands of `lista` on one session, written in this order
  // with nothing in between, and waits for every reply (all under one
  // command limit). The browser acts on a session's commands in the order
  // it reads them, so a target held at its start gets everything before the
  // last command lets it run. One result per command, in order.
  virtual Tarefa<std::vector<base::Resultado<Json>>> comandos(std::vector<ComandoDevtools> lista,
                                                             std::string sessao = {}) = 0;

  // Reads and routes incoming messages for as long as the connection lives,
  // then returns its end as an error; every pending command has failed by
  // then. Only one coroutine (the connection task) may call it at a time.
  virtual Tarefa<base::Resultado<void>> proximo_evento() = 0;

  // Subscribes to `metodos` of one session, or of every session when `sessao`
  // is none. Register before sending the command that causes the events.
  virtual std::shared_ptr<Assinatura> assinar(
      std::vector<std::string> metodos,
      std::optional<std::string> sessao) = 0;

  // False once the pipe has failed or closed.
  virtual bool viva() const = 0;

  // The limit each command waits for its reply; waits built on commands
  // (a navigation's load) use it too.
  virtual std::chrono::milliseconds limite_comando() const = 0;

  // Closes the pipe; pending commands fail and subscriptions end.
  virtual void fechar() = 0;

  // Runs `acao` once, the moment the connection is found ended (a read or
  // write failure, a message over the limit, or fechar()), before its pipe
  // is let go where that is up to this side; at once when it has already
  // ended. `acao` must be quick and must not block: it runs on the
  // connection's own strand.
  virtual void ao_encerrar(std::function<void()> acao) = 0;
};

// An element found in a page: what the DOM and Runtime domains need to act
// on it again.
struct Elemento {
  std::int64_t id_no = 0;           // DOM nodeId
  std::int64_t id_no_backend = 0;   // DOM backendNodeId
  std::string id_objeto;            // Runtime remote objectId
};

class RegrasFreio;  // src/navegador/freio.h

// One page target with its attached (flatten) session. Shared between the
// job runner and the brake task; every operation is safe from both sides.
class Aba {
 public:
  // `regras_freio`: the brake of a browser whose brake task already runs,
  // when this tab replaces its court tab; none makes a new one.
  Aba(std::shared_ptr<ConexaoDevtools> conexao, std::string id_alvo,
      std::string id_sessao, std::shared_ptr<RegrasFreio> regras_freio = nullptr);

  const std::string& id_alvo() const { return id_alvo_; }
  const std::string& id_sessao() const { return id_sessao_; }
  const std::shared_ptr<ConexaoDevtools>& conexao() const { return conexao_; }
  // What the network brake of this tab's browser judges requests by, shared
  // by the brake task and its switch.
  const std::shared_ptr<RegrasFreio>& regras_freio() const { return regras_freio_; }

  // A command on this tab's session.
  Tarefa<base::Resultado<Json>> comando(std::string metodo,
                                        Json parametros = Json::object());
  // Events of this tab's session.
  std::shared_ptr<Assinatura> assinar(std::vector<std::string> metodos);

  // Page.navigate with the URL only, then waits for the "load" lifecycle
  // event of the navigation's loader. A navigation without a loader (same
  // document) is done at once. A browser-reported errorText is an error.
  Tarefa<base::Resultado<void>> navegar(std::string url);

  // The first element matching `seletor` in document order (DOM.getDocument,
  // DOM.querySelector, DOM.describeNode, DOM.resolveNode); an error when
  // none matches.
  Tarefa<base::Resultado<Elemento>> buscar_elemento(std::string seletor);

  // "function() { this.focus(); }" on the element.
  Tarefa<base::Resultado<void>> focar(const Elemento& elemento);

  // Input.insertText at the focus.
  Tarefa<base::Resultado<void>> inserir_texto(std::string texto);

  // Runtime.evaluate with awaitPromise and returnByValue; a script whose value
  // is a function is then called (Runtime.callFunctionOn, same options). The
  // value as JSON (undefined reads as null); an exception in the page is an
  // error carrying its description.
  Tarefa<base::Resultado<Json>> avaliar(std::string script);

  // Runtime.callFunctionOn on the element with awaitPromise and
  // returnByValue; `argumentos` is a JSON array of plain values.
  Tarefa<base::Resultado<Json>> chamar_funcao(const Elemento& elemento,
                                              std::string declaracao,
                                              Json argumentos = Json::array());

  // Page.addScriptToEvaluateOnNewDocument with `source` only. The script's
  // identifier.
  Tarefa<base::Resultado<std::string>> adicionar_script_novo_documento(
      std::string fonte);

 private:
  std::shared_ptr<ConexaoDevtools> conexao_;
  std::string id_alvo_;
  std::string id_sessao_;
  std::shared_ptr<RegrasFreio> regras_freio_;
};

// How to start a browser.
struct ConfigNavegador {
  // None: the driver looks for chromium/chrome on PATH.
  std::optional<std::filesystem::path> executavel;
  std::filesystem::path perfil;           // --user-data-dir
  std::vector<std::string> argumentos;    // switch names, written "--" + name
  std::chrono::milliseconds limite_lancamento{60'000};
  OpcoesConexao conexao;
  int largura = 800;
  int altura = 600;
  // Test-only switches, appended as given ("--headless=new", resolver rules).
  std::vector<std::string> argumentos_extras;
};

// The driver's own lookup of an installed browser on PATH.
std::optional<std::filesystem::path> procurar_navegador_no_path();

// One started browser process with its DevTools connection. Destroying it
// closes the connection and kills the process tree it started, if that
// process still is the one it started.
class Navegador {
 public:
  // Spawns the browser and connects to it. The error's message is the
  // driver's reason; a configuration without executable that finds none on
  // PATH fails with a message starting "nenhum navegador".
  static Tarefa<base::Resultado<std::unique_ptr<Navegador>>> lancar(
      ConfigNavegador config);

  virtual ~Navegador() = default;

  virtual std::optional<std::uint32_t> pid() const = 0;
  // Start time of the process (its identity beside the pid), when known.
  virtual std::optional<std::uint64_t> inicio_processo() const = 0;
  virtual const std::shared_ptr<ConexaoDevtools>& conexao() const = 0;
  // The full argument vector the browser was started with.
  virtual const std::vector<std::string>& linha_de_comando() const = 0;

  // Target.createTarget on `url`, attached in flatten mode, Page.enable,
  // lifecycle events on, the configured viewport (not mobile).
  virtual Tarefa<base::Resultado<std::shared_ptr<Aba>>> nova_aba(
      std::string url) = 0;

  // Browser.close; resolves with its reply or an error.
  virtual Tarefa<base::Resultado<void>> fechar() = 0;

  bool conectado() const { return conexao()->viva(); }
};

}  // namespace lexoria
