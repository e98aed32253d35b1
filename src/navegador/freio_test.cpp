// The brake's commands and its task, against the scripted DevTools server.
#include "src/navegador/freio.h"

#include <gtest/gtest.h>

#include "src/navegador/chrome.h"
#include "src/navegador/devtools_falso_test_support.h"

namespace lexoria {
namespace {

using namespace teste;
namespace asio = boost::asio;

TEST(PadroesFreio, UmPadraoPorVarianteSemEscapar) {
  std::vector<std::string> variantes = {"processo/sigiloso", "", "a?b*c"};
  EXPECT_EQ(padroes_freio(variantes).dump(),
            R"([{"requestStage":"Request","urlPattern":"*processo/sigiloso*"},)"
            R"({"requestStage":"Request","urlPattern":"**"},)"
            R"({"requestStage":"Request","urlPattern":"*a?b*c*"}])");
}

Json resposta(const Json& pedido, Json resultado = Json::object()) {
  return {{"id", pedido["id"]}, {"result", std::move(resultado)}};
}

TEST(AplicarFreio, LigaNaAbaENoNavegadorDesligaIgualERelataFalha) {
  rodar([](asio::io_context& ctx) -> Tarefa<void> {
    ServidorFalso servidor(ctx);
    auto c = co_await conectar(servidor);
    auto aba = std::make_shared<Aba>(c, "T1", "S1");

    std::vector<std::string> variantes = {"sigilo"};
    auto ligar = asio::co_spawn(ctx, aplicar_freio_de_rede(*aba, variantes), asio::use_future);
    Json na_aba = co_await servidor.receber();
    EXPECT_EQ(na_aba["method"], "Fetch.enable");
    EXPECT_EQ(na_aba["sessionId"], "S1");
    EXPECT_EQ(na_aba["params"]["patterns"], padroes_freio(variantes));
    EXPECT_FALSE(na_aba["params"].contains("handleAuthRequests"));
    co_await servidor.enviar(resposta(na_aba));
    Json no_navegador = co_await servidor.receber();
    EXPECT_EQ(no_navegador["method"], "Fetch.enable");
    EXPECT_FALSE(no_navegador.contains("sessionId"));
    EXPECT_EQ(no_navegador["params"], na_aba["params"]);
    co_await servidor.enviar(resposta(no_navegador));
    EXPECT_TRUE((co_await esperar(ligar)).has_value());

    variantes.clear();
    auto desligar = asio::co_spawn(ctx, aplicar_freio_de_rede(*aba, variantes), asio::use_future);
    for (const char* sessao : {"S1", ""}) {
      Json m = co_await servidor.receber();
      EXPECT_EQ(m["method"], "Fetch.disable");
      EXPECT_EQ(m.value("sessionId", ""), sessao);
      co_await servidor.enviar(resposta(m));
    }
    EXPECT_TRUE((co_await esperar(desligar)).has_value());

    auto falha = asio::co_spawn(ctx, aplicar_freio_de_rede(*aba, variantes), asio::use_future);
    Json m = co_await servidor.receber();
    const Json erro = {{"id", m["id"]}, {"error", {{"code", -32000}, {"message", "Target closed"}}}};
    co_await servidor.enviar(erro);
    auto r = co_await esperar(falha);
    CO_ASSERT(!r.has_value());
    EXPECT_EQ(r.error().mensagem(), "freio de rede não aplicado (Target closed)");
    c->fechar();
  });
}

TEST(TarefaFreio, RecusaNaSessaoDeOrigemSegueAposFalhaEPreparaNovosAlvos) {
  testing::internal::CaptureStderr();
  rodar([](asio::io_context& ctx) -> Tarefa<void> {
    ServidorFalso servidor(ctx);
    auto c = co_await conectar(servidor);
    auto aba = std::make_shared<Aba>(c, "T1", "S1");
    auto fim = asio::co_spawn(ctx, tarefa_freio_de_rede(aba, assinar_freio(*aba)), asio::use_future);

    const Json pausa1 = {{"method", "Fetch.requestPaused"},
                         {"sessionId", "S1"},
                         {"params", {{"requestId", "r1"}, {"request", {{"url", "https://t/a"}}}}}};
    const Json pausa2 = {{"method", "Fetch.requestPaused"},
                         {"params", {{"requestId", "r2"}, {"request", {{"url", "https://t/b"}}}}}};
    co_await servidor.enviar(pausa1);
    co_await servidor.enviar(pausa2);
    Json recusa1 = co_await servidor.receber();
    EXPECT_EQ(recusa1["method"], "Fetch.failRequest");
    EXPECT_EQ(recusa1["sessionId"], "S1");
    EXPECT_EQ(recusa1["params"], Json({{"requestId", "r1"}, {"errorReason", "BlockedByClient"}}));
    const Json erro = {{"id", recusa1["id"]}, {"error", {{"code", -32602}, {"message", "Invalid InterceptionId."}}}};
    co_await servidor.enviar(erro);
    // The next paused request is still refused, on the browser's session.
    Json recusa2 = co_await servidor.receber();
    EXPECT_EQ(recusa2["params"]["requestId"], "r2");
    EXPECT_FALSE(recusa2.contains("sessionId"));
    co_await servidor.enviar(resposta(recusa2));

    // A new page held at its start: hook and release go out together.
    const Json anexada = {{"method", "Target.attachedToTarget"},
                          {"params",
                           {{"sessionId", "S9"},
                            {"targetInfo", {{"type", "page"}, {"targetId", "T9"}}},
                            {"waitingForDebugger", true}}}};
    co_await servidor.enviar(anexada);
    Json a = co_await servidor.receber();
    Json b = co_await servidor.receber();
    if (a["method"] != "Page.addScriptToEvaluateOnNewDocument") std::swap(a, b);
    EXPECT_EQ(a["method"], "Page.addScriptToEvaluateOnNewDocument");
    EXPECT_EQ(a["params"]["source"], SCRIPT_GANCHO_BEARER);
    EXPECT_EQ(b["method"], "Runtime.runIfWaitingForDebugger");
    EXPECT_EQ(a["sessionId"], "S9");
    EXPECT_EQ(b["sessionId"], "S9");
    co_await servidor.enviar(resposta(b));
    co_await servidor.enviar(resposta(a));

    // The task ends with the connection.
    servidor.derrubar();
    co_await esperar(fim);
  });
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "freio de rede não recusou https://t/a: Invalid InterceptionId.\n");
}

}  // namespace
}  // namespace lexoria
