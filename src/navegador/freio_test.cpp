// The brake's commands and its task, against the scripted DevTools server.
#include "src/navegador/freio.h"

#include <map>

#include <gtest/gtest.h>

#include "src/navegador/chrome.h"
#include "src/navegador/devtools_falso_test_support.h"

namespace lexoria {
namespace {

using namespace teste;
namespace asio = boost::asio;
using asio::use_awaitable;

// Each row runs the matcher once. It walks pattern and text together and, on a mismatch, goes back
// to the last "*" and lets it take one more character, so no earlier star is tried again.
TEST(CasaPadrao, LinguagemDosPadroesDeRequisicao) {
  struct Caso {
    const char* padrao;
    const char* texto;
    bool casa;
  };
  // In "*a?c*" against ".../ac" the "?" takes the "c" and nothing is left for the pattern's own
  // "c", so it fails. "**" matches an empty text because trailing stars are skipped once the text
  // ends. "*a*b*c*" needs its letters in that order, so a "c" that comes before the "b" does not
  // count. In the last row the backslash ends the pattern with nothing to escape, so it is
  // compared as an ordinary character.
  const Caso casos[] = {
      {"*sigilo*", "https://t/processo/sigilo/1", true},
      {"*sigilo*", "https://t/processo/SIGILO/1", false},
      {"**", "", true},
      {"*a?c*", "https://t/abc", true},
      {"*a?c*", "https://t/a?c", true},
      {"*a?c*", "https://t/ac", false},
      {"*a\\*c*", "https://t/a*c", true},
      {"*a\\*c*", "https://t/abc", false},
      {"*a*b*c*", "xxaxxbxxcxx", true},
      {"*a*b*c*", "xxaxxcxxbxx", false},
      {"*fim\\", "o fim\\", true},
  };
  for (const auto& c : casos) EXPECT_EQ(casa_padrao(c.padrao, c.texto), c.casa) << c.padrao << " " << c.texto;
}

// A refusal can come from two places in recusa: the matcher over the normalised URL, tried first,
// and then each string as a request pattern between two stars. The table needs both.
TEST(RegrasFreio, RecusaPelaFormaNormalizadaEPeloPadrao) {
  RegrasFreio regras;
  // A new object holds no strings at generation 0, and holding no strings is what "off" means.
  EXPECT_FALSE(regras.ligado());
  EXPECT_FALSE(regras.recusa("https://t/bloqueado"));

  Interdicoes i;
  i.nunca_url = {"Bloqueado", "peti??o"};
  regras.definir(variantes_nunca_url(i));
  EXPECT_TRUE(regras.ligado());
  struct Caso {
    const char* url;
    bool recusa;
  };
  const Caso casos[] = {
      {"https://t/bloqueado/x", true},
      {"https://t/BLOQUEADO/x", true},
      {"https://t/%62loqueado/x", true},
      {"https://t/livre?x=%62loqueado", true},
      {"https://t/bl%C3%B3queado", true},  // accents fold
      {"https://t/livre?x=1", false},
      {"https://t/peticao", true},         // "?" stands for any character
      {"https://t/blo-queado", false},
  };
  for (const auto& c : casos) EXPECT_EQ(regras.recusa(c.url).has_value(), c.recusa) << c.url;

  // An empty entry refuses everything; no entries switch it off.
  regras.definir({""});
  EXPECT_TRUE(regras.recusa("https://t/qualquer"));
  // Two calls to definir have been made, so this is 2, and the one that switches the brake off
  // makes it 3. Switching off must count as a change too: a target being prepared compares
  // generations to learn that the rules it sent are out of date.
  const auto antes = regras.geracao();
  regras.definir({});
  EXPECT_FALSE(regras.ligado());
  EXPECT_FALSE(regras.recusa("https://t/bloqueado"));
  EXPECT_GT(regras.geracao(), antes);
}

// Echoes the command's id, which is how a DevTools reply is paired with its command; this is what
// lets the tests answer a batch in any order.
Json resposta(const Json& pedido, Json resultado = Json::object()) {
  return {{"id", pedido["id"]}, {"result", std::move(resultado)}};
}

// The text comes back as the error's message, which the tests look for in the switch's result or
// on stderr.
Json erro_de(const Json& pedido, const char* texto) {
  return {{"id", pedido["id"]}, {"error", {{"code", -32000}, {"message", texto}}}};
}

// The test plays the browser's side of four switches in a row on one connection: on, off, on with
// the court tab failing, and on with the interception itself failing. Each must be answered to its
// end before the next starts, since they share the rules and the wire.
TEST(AplicarFreio, PausaTudoNoNavegadorLevaAsRegrasDeWebSocketEDesliga) {
  // Capture has to start before the run, because a failure on another target is reported on stderr
  // only and not in the switch's result.
  testing::internal::CaptureStderr();
  rodar([](asio::io_context& ctx) -> Tarefa<void> {
    ServidorFalso servidor(ctx);
    auto c = co_await conectar(servidor);
    auto aba = std::make_shared<Aba>(c, "T1", "S1");
    // The switch sends rules only to sessions registered here, in this order. S1b belongs to T1,
    // the tab's own target, so its failure ends the switch; S7 belongs to another target, and its
    // failure does not.
    aba->regras_freio()->adicionar_sessao("S1b", "T1");
    aba->regras_freio()->adicionar_sessao("S7", "T7");

    // A named variable, because the switch is a coroutine that takes the strings by reference:
    // they must stay alive and unchanged until it has finished.
    std::vector<std::string> variantes = {"sigilo"};
    // Spawned beside this coroutine instead of awaited: the switch waits for replies that only the
    // lines below send, so awaiting it here would never end.
    auto ligar = asio::co_spawn(ctx, aplicar_freio_de_rede(*aba, variantes), asio::use_future);
    Json habilitar = co_await servidor.receber();
    EXPECT_EQ(habilitar["method"], "Fetch.enable");
    // Without a session the command goes to the browser itself, so the interception covers more
    // than the court tab.
    EXPECT_FALSE(habilitar.contains("sessionId"));
    // The dump lists keys in alphabetical order, so "requestStage" comes first although the switch
    // writes "urlPattern" first.
    EXPECT_EQ(habilitar["params"].dump(), R"({"patterns":[{"requestStage":"Request","urlPattern":"*"}]})");
    co_await servidor.enviar(resposta(habilitar));
    for (const char* sessao : {"S1b", "S7"}) {
      // Both commands of a session go out as one batch, so they are read before either is
      // answered. The next session's batch leaves only after this one is settled.
      Json m = co_await servidor.receber();
      EXPECT_EQ(m["method"], "Network.emulateNetworkConditionsByRule");
      EXPECT_EQ(m["sessionId"], sessao);
      // For "sigilo" this is 226 rules: for each of "ws" and "wss", five for the word, four for
      // "%" and four for each of the 26 capitals, 113 in all.
      EXPECT_EQ(m["params"]["matchedNetworkConditions"], regras_websocket(variantes));
      Json sem_sw = co_await servidor.receber();
      // Sent because both sessions were registered with the default type "page"; workers do not
      // get this command.
      EXPECT_EQ(sem_sw["method"], "Network.setBypassServiceWorker");
      EXPECT_EQ(sem_sw["params"], Json({{"bypass", true}}));
      // Another target's failure is only told; the job goes on.
      const Json volta = std::string(sessao) == "S7" ? erro_de(m, "No session") : resposta(m);
      co_await servidor.enviar(volta);
      co_await servidor.enviar(resposta(sem_sw));
    }
    EXPECT_TRUE((co_await esperar(ligar)).has_value());
    EXPECT_TRUE(aba->regras_freio()->recusa("https://t/SIGILO"));

    // Allowed only now that the first switch has ended, since it held a reference to this vector.
    variantes.clear();
    auto desligar = asio::co_spawn(ctx, aplicar_freio_de_rede(*aba, variantes), asio::use_future);
    Json m = co_await servidor.receber();
    EXPECT_EQ(m["method"], "Fetch.disable");
    EXPECT_FALSE(m.contains("sessionId"));
    co_await servidor.enviar(resposta(m));
    // S7 is still addressed although it refused the rules before: a failure does not remove a
    // session from the list, only a detach does.
    for (int i = 0; i < 2; ++i) {
      m = co_await servidor.receber();
      // An empty list replaces the earlier rules, which is how the target's WebSockets are freed
      // again.
      EXPECT_EQ(m["params"]["matchedNetworkConditions"], Json::array());
      co_await servidor.enviar(resposta(m));
      m = co_await servidor.receber();
      EXPECT_EQ(m["params"], Json({{"bypass", false}}));
      co_await servidor.enviar(resposta(m));
    }
    EXPECT_TRUE((co_await esperar(desligar)).has_value());

    // The court tab that cannot take the rules fails the switch, like the
    // interception itself.
    variantes = {"sigilo"};
    // S1b comes first in the list and its failure returns at once, so S7 gets nothing in this
    // round and only one batch is read below.
    auto sem_aba = asio::co_spawn(ctx, aplicar_freio_de_rede(*aba, variantes), asio::use_future);
    m = co_await servidor.receber();
    co_await servidor.enviar(resposta(m));
    m = co_await servidor.receber();
    co_await servidor.enviar(erro_de(m, "Target crashed"));
    m = co_await servidor.receber();
    co_await servidor.enviar(resposta(m));
    auto r = co_await esperar(sem_aba);
    CO_ASSERT(!r.has_value());
    EXPECT_EQ(r.error().mensagem(), "freio de rede não aplicado (Target crashed)");

    // Here the first command fails, so the switch returns before it reaches any session and there
    // is a single exchange.
    auto falha = asio::co_spawn(ctx, aplicar_freio_de_rede(*aba, variantes), asio::use_future);
    m = co_await servidor.receber();
    co_await servidor.enviar(erro_de(m, "Target closed"));
    r = co_await esperar(falha);
    CO_ASSERT(!r.has_value());
    EXPECT_EQ(r.error().mensagem(), "freio de rede não aplicado (Target closed)");
    c->fechar();
  });
  // Exactly one line: the court tab's failures travel in the returned error and are not printed as
  // well.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "freio de rede não aplicado a um alvo de T7: No session\n");
}

TEST(AplicarFreio, WorkerCompartilhadoJaEmCursoPerdeOsWebSockets) {
  rodar([](asio::io_context& ctx) -> Tarefa<void> {
    ServidorFalso servidor(ctx);
    auto c = co_await conectar(servidor);
    auto aba = std::make_shared<Aba>(c, "T1", "S1");
    // The type decides the batch: a shared worker gets no service worker bypass, but loses its
    // WebSocket constructors while the brake is on.
    aba->regras_freio()->adicionar_sessao("S8", "T8", "shared_worker");
    for (bool ligado : {true, false}) {
      std::vector<std::string> variantes;
      if (ligado) variantes = {"sigilo"};
      auto feito = asio::co_spawn(ctx, aplicar_freio_de_rede(*aba, variantes), asio::use_future);
      Json m = co_await servidor.receber();
      co_await servidor.enviar(resposta(m));
      m = co_await servidor.receber();
      EXPECT_EQ(m["method"], "Network.emulateNetworkConditionsByRule");
      co_await servidor.enviar(resposta(m));
      // Switching off sends no script. If one were sent, it would stay unanswered here and the
      // switch would not finish.
      if (ligado) {
        m = co_await servidor.receber();
        EXPECT_EQ(m["method"], "Runtime.evaluate");
        EXPECT_EQ(m["sessionId"], "S8");
        co_await servidor.enviar(resposta(m));
      }
      EXPECT_TRUE((co_await esperar(feito)).has_value());
    }
    c->fechar();
  });
}

TEST(TarefaFreio, JulgaCadaPausaNaSessaoDeOrigemEPreparaNovosAlvos) {
  testing::internal::CaptureStderr();
  rodar([](asio::io_context& ctx) -> Tarefa<void> {
    ServidorFalso servidor(ctx);
    auto c = co_await conectar(servidor);
    auto aba = std::make_shared<Aba>(c, "T1", "S1");
    // Sets the rules directly, without the switch, so no Fetch.enable appears on the wire and the
    // first command read is an answer to a pause.
    aba->regras_freio()->definir({"sigilo"});
    // The subscription is made while the arguments are evaluated, before any event is sent, so the
    // task cannot miss the first pause.
    auto fim = asio::co_spawn(ctx, tarefa_freio_de_rede(aba, assinar_freio(*aba)), asio::use_future);

    // An empty session leaves the key out, as for a request paused on the browser's own session.
    auto pausa = [](const char* id, const char* url, const char* sessao) {
      Json p = {{"method", "Fetch.requestPaused"}, {"params", {{"requestId", id}, {"request", {{"url", url}}}}}};
      if (*sessao) p["sessionId"] = sessao;
      return p;
    };
    // "%53" is "S", so this address normalises to one that holds "sigilo". All three pauses are
    // sent before any answer is read, and the answers are expected in the order of arrival.
    co_await servidor.enviar(pausa("r1", "https://t/%53igilo", "S1"));
    co_await servidor.enviar(pausa("r2", "https://t/livre", ""));
    co_await servidor.enviar(pausa("r3", "https://t/SIGILO", ""));
    Json recusa1 = co_await servidor.receber();
    EXPECT_EQ(recusa1["method"], "Fetch.failRequest");
    EXPECT_EQ(recusa1["sessionId"], "S1");
    EXPECT_EQ(recusa1["params"], Json({{"requestId", "r1"}, {"errorReason", "BlockedByClient"}}));
    co_await servidor.enviar(erro_de(recusa1, "Invalid InterceptionId."));
    // What the rules allow goes on; the next refusal still goes out.
    Json segue = co_await servidor.receber();
    EXPECT_EQ(segue["method"], "Fetch.continueRequest");
    EXPECT_EQ(segue["params"], Json({{"requestId", "r2"}}));
    EXPECT_FALSE(segue.contains("sessionId"));
    // The same error as for r1, but a request let go that fails to continue is not reported; the
    // stderr check at the end relies on that.
    co_await servidor.enviar(erro_de(segue, "Invalid InterceptionId."));
    Json recusa3 = co_await servidor.receber();
    EXPECT_EQ(recusa3["method"], "Fetch.failRequest");
    co_await servidor.enviar(resposta(recusa3));

    // A new page held at its start: it holds its own new targets and gets
    // the WebSocket rules; only once they are in place does it get the hook
    // and is let go, in that order.
    const Json anexada = {{"method", "Target.attachedToTarget"},
                          {"params",
                           {{"sessionId", "S9"},
                            {"targetInfo", {{"type", "page"}, {"targetId", "T9"}}},
                            {"waitingForDebugger", true}}}};
    co_await servidor.enviar(anexada);
    // Must stay a named variable: the coroutine reaches the server through the lambda's own
    // captures, which have to outlive it.
    auto receber_lote = [&](int n) -> Tarefa<std::vector<Json>> {
      std::vector<Json> lote;
      for (int i = 0; i < n; ++i) lote.push_back(co_await servidor.receber());
      co_return lote;
    };
    auto metodos_de = [](const std::vector<Json>& lote, const char* sessao) {
      std::vector<std::string> metodos;
      for (const auto& m : lote) {
        metodos.push_back(m["method"]);
        EXPECT_EQ(m["sessionId"], sessao);
      }
      return metodos;
    };
    // Two commands only: a held page answers the Network domain once it runs, so Network.enable
    // waits for the second batch.
    auto rede = co_await receber_lote(2);
    EXPECT_EQ(metodos_de(rede, "S9"),
              (std::vector<std::string>{"Target.setAutoAttach", "Network.emulateNetworkConditionsByRule"}));
    EXPECT_EQ(rede[0]["params"]["waitForDebuggerOnStart"], true);
    EXPECT_EQ(rede[1]["params"]["matchedNetworkConditions"], regras_websocket({"sigilo"}));
    // Nothing lets it go before the rules are answered.
    asio::steady_timer espera(ctx, std::chrono::milliseconds(100));
    // Gives an early release time to show itself: it would be read first in the next batch and
    // break the order expected there.
    co_await espera.async_wait(use_awaitable);
    // Replies in any order.
    for (auto it = rede.rbegin(); it != rede.rend(); ++it) co_await servidor.enviar(resposta(*it));
    auto soltura = co_await receber_lote(4);
    EXPECT_EQ(metodos_de(soltura, "S9"),
              (std::vector<std::string>{"Network.enable", "Network.setBypassServiceWorker",
                                        "Page.addScriptToEvaluateOnNewDocument", "Runtime.runIfWaitingForDebugger"}));
    EXPECT_EQ(soltura[1]["params"]["bypass"], true);
    EXPECT_EQ(soltura[2]["params"]["source"], SCRIPT_GANCHO_BEARER);
    for (const auto& m : soltura) co_await servidor.enviar(resposta(m));
    // Preparing the target registered S9. The tab's own S1 was never added in this test, so the
    // count is one.
    EXPECT_EQ(aba->regras_freio()->sessoes().size(), 1u);

    // A worker gets no hook; a failure is told, and one whose rules failed
    // stays held while the brake is on.
    const Json trabalhador = {{"method", "Target.attachedToTarget"},
                              {"params",
                               {{"sessionId", "S10"},
                                {"targetInfo", {{"type", "worker"}, {"targetId", "T10"}}},
                                {"waitingForDebugger", true}}}};
    co_await servidor.enviar(trabalhador);
    auto rede_trabalhador = co_await receber_lote(3);
    EXPECT_EQ(metodos_de(rede_trabalhador, "S10"),
              (std::vector<std::string>{"Target.setAutoAttach", "Network.enable",
                                        "Network.emulateNetworkConditionsByRule"}));
    for (const auto& m : rede_trabalhador) {
      // Network.enable is at index 1 and the rules start at index 2. Only replies from the rules
      // on decide whether the worker may run, so this error is printed and the worker is still let
      // go.
      const Json volta = m["method"] == "Network.enable" ? erro_de(m, "sem rede") : resposta(m);
      co_await servidor.enviar(volta);
    }
    Json solta_trabalhador = co_await servidor.receber();
    EXPECT_EQ(solta_trabalhador["method"], "Runtime.runIfWaitingForDebugger");
    co_await servidor.enviar(resposta(solta_trabalhador));
    const Json sem_regras = {{"method", "Target.attachedToTarget"},
                             {"params",
                              {{"sessionId", "S11"},
                               {"targetInfo", {{"type", "shared_worker"}, {"targetId", "T11"}}},
                               {"waitingForDebugger", true}}}};
    co_await servidor.enviar(sem_regras);
    auto rede_compartilhado = co_await receber_lote(4);
    // Its WebSockets, which the rules do not reach, go first.
    EXPECT_EQ(rede_compartilhado[3]["method"], "Runtime.evaluate");
    for (const auto& m : rede_compartilhado) {
      // Now the reply at index 2 fails while the brake is on, so the preparation ends without
      // sending the command that would let the worker run.
      const Json volta =
          m["method"] == "Network.emulateNetworkConditionsByRule" ? erro_de(m, "sem regras") : resposta(m);
      co_await servidor.enviar(volta);
    }
    // Held: the next thing it sends answers a later pause.
    asio::steady_timer quieto(ctx, std::chrono::milliseconds(100));
    co_await quieto.async_wait(use_awaitable);
    // If S11 had been let go, its command would be read before the answer to this pause.
    co_await servidor.enviar(pausa("r4", "https://t/livre", ""));
    Json seguinte = co_await servidor.receber();
    EXPECT_EQ(seguinte["method"], "Fetch.continueRequest");
    co_await servidor.enviar(resposta(seguinte));
    // S11 was registered before its rules failed and is still listed, so it is taken out by hand
    // to leave the detach below as the only thing under test.
    aba->regras_freio()->remover_sessao("S11");
    const Json solto = {{"method", "Target.detachedFromTarget"}, {"params", {{"sessionId", "S9"}}}};
    co_await servidor.enviar(solto);
    // A detach gets no reply that could be awaited, so the test gives the task time to handle it.
    asio::steady_timer t(ctx, std::chrono::milliseconds(100));
    co_await t.async_wait(use_awaitable);
    auto sessoes = aba->regras_freio()->sessoes();
    CO_ASSERT(sessoes.size() == 1u);
    EXPECT_EQ(sessoes[0].sessao, "S10");

    // The task ends with the connection.
    servidor.derrubar();
    co_await esperar(fim);
  });
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "freio de rede não recusou https://t/%53igilo: Invalid InterceptionId.\n"
            "não consegui preparar uma nova aba (Network.enable): sem rede\n"
            "não consegui preparar uma nova aba (Network.emulateNetworkConditionsByRule): sem regras\n");
}

}  // namespace
}  // namespace lexoria
