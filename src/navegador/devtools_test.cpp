// The DevTools client against a scripted browser pipe in this process.
#include <future>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "base/relogio.h"
#include "base/runtime.h"
#include "src/navegador/devtools.h"
#include "src/navegador/devtools_interno.h"
#include "src/navegador/devtools_falso_test_support.h"

namespace lexoria {
namespace {

using namespace teste;
namespace asio = boost::asio;
using asio::use_awaitable;

// Two subscriptions to one method, the first limited to session S1 and the second open to all
// sessions, share the pipe with two commands answered in reverse order. Each reply must find its
// command by id, and each event must reach just the subscriptions it matches.
TEST(ConexaoDevtools, RoteiaRespostasForaDeOrdemEEventosPorSessaoEMetodo) {
  rodar([](asio::io_context& ctx) -> Tarefa<void> {
    ServidorFalso servidor(ctx);
    auto c = co_await conectar(servidor);
    EXPECT_TRUE(c->viva());

    auto da_aba = c->assinar({"Page.loadEventFired"}, std::string("S1"));
    auto de_todas = c->assinar({"Page.loadEventFired"}, std::nullopt);
    auto primeira = asio::co_spawn(ctx, c->comando("A.um", {{"x", 1}}, "S1"), asio::use_future);
    auto segunda = asio::co_spawn(ctx, c->comando("A.dois"), asio::use_future);
    Json m1 = co_await servidor.receber();
    Json m2 = co_await servidor.receber();
    // The two commands are separate tasks, so the test does not rely on which reached the pipe
    // first; from here on m1 is "A.um".
    if (m1["method"] != "A.um") std::swap(m1, m2);
    EXPECT_EQ(m1["sessionId"], "S1");
    EXPECT_EQ(m1["params"]["x"], 1);
    EXPECT_FALSE(m2.contains("sessionId"));

    // Nobody listens to these; they must not block the reader.
    const Json ruido = {{"method", "Network.dataReceived"}, {"params", {}}};
    for (int i = 0; i < 50; ++i) co_await servidor.enviar(ruido);
    const Json mensagem2 = {{"method", "Page.loadEventFired"}, {"sessionId", "S2"}, {"params", {{"n", 2}}}};
    co_await servidor.enviar(mensagem2);
    const Json mensagem3 = {{"id", m2["id"]}, {"result", {{"r", "dois"}}}};
    co_await servidor.enviar(mensagem3);
    const Json mensagem4 = {{"id", m1["id"]}, {"error", {{"code", -32000}, {"message", "nada feito"}}}};
    co_await servidor.enviar(mensagem4);
    const Json mensagem5 = {{"method", "Page.loadEventFired"}, {"sessionId", "S1"}, {"params", {{"n", 1}}}};
    co_await servidor.enviar(mensagem5);

    // Gives the pump time to route everything sent. The futures are then read with a plain get(),
    // which on an unfinished one would block the only thread running the context.
    asio::steady_timer t(ctx, std::chrono::milliseconds(200));
    co_await t.async_wait(use_awaitable);
    auto r2 = segunda.get();
    CO_ASSERT(r2.has_value());
    EXPECT_EQ((*r2)["r"], "dois");
    auto r1 = primeira.get();
    CO_ASSERT(!(r1.has_value()));
    // Only the message shows up in the error: the text is built from `message` and `data`, and the
    // code -32000 is not part of it.
    EXPECT_NE(r1.error().mensagem().find("nada feito"), std::string::npos);

    auto e = co_await da_aba->proximo();
    CO_ASSERT(e);
    // The S2 event was sent first, so n = 1 here means the session filter dropped it instead of
    // queueing it.
    EXPECT_EQ(e->parametros["n"], 1);
    auto e1 = co_await de_todas->proximo();
    auto e2 = co_await de_todas->proximo();
    CO_ASSERT(e1 && e2);
    EXPECT_EQ(e1->sessao, "S2");
    EXPECT_EQ(e2->sessao, "S1");
    c->fechar();
  });
}

// A command that gets no reply must fail with tempo_esgotado after its 80 ms, and that failure
// must stay its own: the connection remains alive and serves the next command.
TEST(ConexaoDevtools, ComandoSemRespostaEsgotaOLimiteEAConexaoSegue) {
  rodar([](asio::io_context& ctx) -> Tarefa<void> {
    ServidorFalso servidor(ctx);
    OpcoesConexao opcoes;
    opcoes.limite_comando = std::chrono::milliseconds(80);
    auto c = co_await conectar(servidor, opcoes);

    auto antes = std::chrono::steady_clock::now();
    auto r = co_await c->comando("Lento.nunca");
    auto passou = std::chrono::steady_clock::now() - antes;
    CO_ASSERT(!(r.has_value()));
    EXPECT_TRUE(r.error().e(base::TipoErro::tempo_esgotado));
    EXPECT_GE(passou, std::chrono::milliseconds(80));
    EXPECT_LT(passou, std::chrono::seconds(5));

    // The late reply finds nobody waiting; the next command still works.
    Json lento = co_await servidor.receber();
    const Json mensagem6 = {{"id", lento["id"]}, {"result", {}}};
    co_await servidor.enviar(mensagem6);
    auto seguinte = asio::co_spawn(ctx, c->comando("Rapido.sim"), asio::use_future);
    Json m = co_await servidor.receber();
    const Json mensagem7 = {{"id", m["id"]}, {"result", {{"ok", true}}}};
    co_await servidor.enviar(mensagem7);
    // Polls with a timer instead of calling get(): this coroutine runs on the context's only
    // thread, and blocking it would also stop the pump that brings the reply.
    auto r2 = co_await esperar(seguinte);
    CO_ASSERT(r2.has_value());
    EXPECT_EQ((*r2)["ok"], true);
    EXPECT_TRUE(c->viva());
    c->fechar();
  });
}

// Two unanswered commands start about 150 ms apart under a 300 ms limit, so they should run out
// near 300 and 450 ms. One sweep ending both at the first deadline would let the second go after
// only 150 ms. The last part covers a caller that cancels its own wait.
TEST(ConexaoDevtools, CadaComandoEsperaOSeuProprioLimiteEUmaEsperaCanceladaDesiste) {
  rodar([](asio::io_context& ctx) -> Tarefa<void> {
    ServidorFalso servidor(ctx);
    OpcoesConexao opcoes;
    opcoes.limite_comando = std::chrono::milliseconds(300);
    auto c = co_await conectar(servidor, opcoes);
    using Relogio = std::chrono::steady_clock;
    // Connection and method are parameters, not captures: a coroutine keeps its parameters in its
    // own frame, while captures would stay in the lambda object.
    auto medir = [](std::shared_ptr<ConexaoDevtools> c, std::string metodo) -> Tarefa<Relogio::duration> {
      auto antes = Relogio::now();
      auto r = co_await c->comando(std::move(metodo));
      EXPECT_TRUE(!r && r.error().e(base::TipoErro::tempo_esgotado));
      co_return Relogio::now() - antes;
    };
    const auto inicio = Relogio::now();
    auto primeiro = asio::co_spawn(ctx, medir(c, "Lento.um"), asio::use_future);
    asio::steady_timer t(ctx, std::chrono::milliseconds(150));
    co_await t.async_wait(use_awaitable);
    auto segundo = asio::co_spawn(ctx, medir(c, "Lento.dois"), asio::use_future);
    // Answered at once between the two: the limits of the others stay.
    auto rapido = asio::co_spawn(ctx, c->comando("Rapido.sim"), asio::use_future);
    // Takes all three commands off the pipe in whatever order they come, but answers just the
    // quick one; the two slow ones are left to their limits.
    for (int i = 0; i < 3; ++i) {
      Json m = co_await servidor.receber();
      const Json resposta = {{"id", m["id"]}, {"result", Json::object()}};
      if (m["method"] == "Rapido.sim") co_await servidor.enviar(resposta);
    }
    EXPECT_TRUE((co_await esperar(rapido)).has_value());

    const auto d1 = co_await esperar(primeiro);
    const auto d2 = co_await esperar(segundo);
    EXPECT_GE(d1, std::chrono::milliseconds(300));
    EXPECT_GE(d2, std::chrono::milliseconds(300));
    // The second ran out its own limit, not the first one's.
    EXPECT_GE(Relogio::now() - inicio, std::chrono::milliseconds(450));
    EXPECT_LT(d2, std::chrono::seconds(3));

    // A caller that gives up first (its own, shorter limit) is let go at
    // once, and the connection goes on.
    auto desiste = [](std::shared_ptr<ConexaoDevtools> c) -> Tarefa<Relogio::duration> {
      using namespace asio::experimental::awaitable_operators;
      auto antes = Relogio::now();
      asio::steady_timer curto(co_await asio::this_coro::executor, std::chrono::milliseconds(40));
      // When the 40 ms timer wins, the operator cancels the command and waits for it to finish
      // cancelling. Returning in under 250 ms therefore shows that the cancellation ended the
      // wait, not the 300 ms limit.
      co_await (c->comando("Lento.tres") || curto.async_wait(use_awaitable));
      co_return Relogio::now() - antes;
    };
    auto d3 = co_await desiste(c);
    EXPECT_LT(d3, std::chrono::milliseconds(250));
    // Lento.tres was written before its caller gave up, so it is still in the pipe; left there,
    // the next receber would return it in place of Rapido.outra.
    co_await servidor.receber();
    auto depois = asio::co_spawn(ctx, c->comando("Rapido.outra"), asio::use_future);
    Json m = co_await servidor.receber();
    const Json resposta = {{"id", m["id"]}, {"result", {{"ok", true}}}};
    co_await servidor.enviar(resposta);
    EXPECT_TRUE((co_await esperar(depois)).has_value());
    EXPECT_TRUE(c->viva());
    c->fechar();
  });
}

// Destroys the context while a command still waits for its reply. The suspended command must not
// keep the connection alive through a cycle of shared pointers, which the weak pointer reveals
// once the context is gone.
TEST(ConexaoDevtools, ComandoPendenteNaoPrendeAConexaoQuandoOContextoAcaba) {
  std::weak_ptr<ConexaoDevtools> fraca;
  std::atomic<bool> enviado = false;
  {
    // Declared before the server so that it is destroyed after it: the server's descriptors belong
    // to this context.
    asio::io_context ctx;
    ServidorFalso servidor(ctx);
    // The lambda is handed over uncalled, so co_spawn keeps it, and the references it captures,
    // for as long as the coroutine runs.
    asio::co_spawn(ctx, [&]() -> Tarefa<void> {
      auto c = co_await conectar(servidor);
      fraca = c;
      asio::co_spawn(ctx, c->comando("Nunca.respondido"), asio::detached);
      co_await servidor.receber();
      enviado = true;
    }, asio::detached);
    // Runs one handler at a time and stops as soon as the command has been read, leaving it
    // pending. If nothing happens for 5 s, the flag stays false and the assertion below fails
    // instead of the test hanging.
    while (!enviado && ctx.run_one_for(std::chrono::seconds(5))) {
    }
    ASSERT_TRUE(enviado);
    // Without this check, a connection that had already died earlier would make the final
    // expectation pass for the wrong reason.
    ASSERT_FALSE(fraca.expired());
  }
  // The waiting command held the connection; the context's end let both go.
  EXPECT_TRUE(fraca.expired());
}

// Eight tasks send 150 commands each over one connection while two threads run the context. The
// echo returns each command's number, so a reply delivered to the wrong waiter is counted as an
// error.
TEST(ConexaoDevtools, ComandosDeVariasTarefasEmDoisFiosRecebemCadaUmASuaResposta) {
  constexpr int kTarefas = 8;
  constexpr int kComandos = 150;
  base::Runtime runtime(2);
  auto corpo = [](asio::io_context& ctx) -> Tarefa<int> {
    ServidorFalso servidor(ctx);
    auto c = co_await conectar(servidor);
    auto eco = [](ServidorFalso& servidor) -> Tarefa<void> {
      // Stops after exactly 8 * 150 = 1200 commands, so that its future completes and can be
      // awaited.
      for (int i = 0; i < kTarefas * kComandos; ++i) {
        Json m = co_await servidor.receber();
        const Json resposta = {{"id", m["id"]}, {"result", {{"n", m["params"]["n"]}}}};
        co_await servidor.enviar(resposta);
      }
    };
    auto servido = asio::co_spawn(ctx, eco(servidor), asio::use_future);
    auto tarefa = [](std::shared_ptr<ConexaoDevtools> c, int base) -> Tarefa<int> {
      int erradas = 0;
      for (int i = 0; i < kComandos; ++i) {
        Json parametros = {{"n", base + i}};
        auto r = co_await c->comando("Eco.n", std::move(parametros));
        // A failed result counts as one error and is not dereferenced, because the || stops at !r.
        erradas += !r || (*r)["n"] != base + i;
      }
      co_return erradas;
    };
    std::vector<std::future<int>> tarefas;
    for (int t = 0; t < kTarefas; ++t) {
      // Bases 1000 apart keep the ranges separate: task 0 sends 0 to 149 and task 7 sends 7000 to
      // 7149, so no two tasks share a number.
      tarefas.push_back(asio::co_spawn(ctx, tarefa(c, t * 1000), asio::use_future));
    }
    int erradas = 0;
    for (auto& f : tarefas) erradas += co_await esperar(f);
    // The echo holds a reference to the server in this frame, so it must have finished before this
    // coroutine returns.
    co_await esperar(servido);
    c->fechar();
    co_return erradas;
  };
  EXPECT_EQ(runtime.bloquear_em(corpo(runtime.contexto())), 0);
}

TEST(ConexaoDevtools, ConexaoCaidaFalhaOsPendentesNaHora) {
  rodar([](asio::io_context& ctx) -> Tarefa<void> {
    ServidorFalso servidor(ctx);
    auto c = co_await conectar(servidor);  // 30 s command limit
    auto eventos = c->assinar({"Fetch.requestPaused"}, std::nullopt);
    auto a = asio::co_spawn(ctx, c->comando("Pendente.um"), asio::use_future);
    auto b = asio::co_spawn(ctx, c->comando("Pendente.dois"), asio::use_future);
    // Having read both commands, the test knows they are written and waiting before it drops the
    // pipe.
    co_await servidor.receber();
    co_await servidor.receber();

    int avisos = 0;
    c->ao_encerrar([&] { ++avisos; });
    auto antes = std::chrono::steady_clock::now();
    servidor.derrubar();
    auto fim = co_await eventos->proximo();
    EXPECT_FALSE(fim.has_value());
    asio::steady_timer t(ctx, std::chrono::milliseconds(50));
    co_await t.async_wait(use_awaitable);
    for (auto* f : {&a, &b}) {
      // Readiness is checked first because get() on an unfinished future would block the context's
      // thread.
      CO_ASSERT(f->wait_for(std::chrono::seconds(0)) == std::future_status::ready);
      auto r = f->get();
      CO_ASSERT(!(r.has_value()));
      EXPECT_NE(r.error().mensagem().find("caiu"), std::string::npos) << r.error().mensagem();
    }
    // Two seconds is far below the 30 s limit, so the failures must come from the drop and not
    // from the limit.
    EXPECT_LT(std::chrono::steady_clock::now() - antes, std::chrono::seconds(2));
    EXPECT_FALSE(c->viva());
    EXPECT_EQ(avisos, 1);
    // Registered after the end, the action runs at once.
    c->ao_encerrar([&] { ++avisos; });
    co_await t.async_wait(use_awaitable);
    EXPECT_EQ(avisos, 2);

    auto depois = co_await c->comando("Tarde.demais");
    EXPECT_FALSE(depois.has_value());
    // A subscription made after the end must report its end at once rather than wait for events
    // that cannot come.
    auto tardia = c->assinar({"Fetch.requestPaused"}, std::nullopt);
    EXPECT_FALSE((co_await tardia->proximo()).has_value());
  });
}

// Writing to a pipe without a reader raises SIGPIPE, whose default action kills the process.
// TuboDevtools ignores that signal, so the write returns an error that fails the command and ends
// the connection.
TEST(ConexaoDevtools, ComandoParaQuemNaoLeMaisFalhaSemDerrubarOProcesso) {
  rodar([](asio::io_context& ctx) -> Tarefa<void> {
    ServidorFalso servidor(ctx);
    auto c = co_await conectar(servidor);
    servidor.parar_de_ler();
    // The connection cannot know yet: the write itself finds no reader.
    auto r = co_await c->comando("Qualquer.coisa");
    CO_ASSERT(!r.has_value());
    EXPECT_NE(r.error().mensagem().find("caiu: falha ao enviar"), std::string::npos) << r.error().mensagem();
    EXPECT_FALSE(c->viva());
    servidor.derrubar();
  });
}

// ThreadSanitizer makes the JSON work some twenty times slower; a smaller
// reply still crosses the pipe in hundreds of reads and several growths of
// the buffer.
#if defined(__SANITIZE_THREAD__)
constexpr std::size_t kRespostaGrande = std::size_t{4} << 20;
#else
// 40 MiB is far more than one read brings: starting empty, the buffer in TuboDevtools::ler grows
// through 2, 4, 8, 16 and 32 to 64 MiB.
constexpr std::size_t kRespostaGrande = std::size_t{40} << 20;
#endif

TEST(ConexaoDevtools, LeResultadoDeQuarentaMiB) {
  rodar([](asio::io_context& ctx) -> Tarefa<void> {
    ServidorFalso servidor(ctx);
    // The size is under test here, not the time: a loaded machine must not
    // fail it.
    OpcoesConexao opcoes;
    opcoes.limite_comando = std::chrono::minutes(5);
    auto c = co_await conectar(servidor, opcoes);
    auto r = asio::co_spawn(ctx, c->comando("Runtime.evaluate"), asio::use_future);
    Json m = co_await servidor.receber();
    std::string grande(kRespostaGrande, 'x');
    const Json mensagem8 = {{"id", m["id"]}, {"result", {{"result", {{"value", grande}}}}}};
    // The pipe holds only a small part of this reply, so the write finishes only because the pump
    // keeps reading on the same context.
    co_await servidor.enviar(mensagem8);
    auto resposta = co_await esperar(r);
    // Adds the error's text to a failure; CO_ASSERT prints only its condition, but is needed to
    // leave before the result is used.
    EXPECT_TRUE(resposta.has_value()) << resposta.error().mensagem();
    CO_ASSERT(resposta.has_value());
    EXPECT_EQ((*resposta)["result"]["value"].get_ref<const std::string&>().size(), grande.size());
    c->fechar();
  });
}

// The limit is 65536 bytes. The 60 KiB event, 61440 bytes plus a short envelope, passes; the 65
// KiB reply has 66560 bytes in its value alone and must end the connection.
TEST(ConexaoDevtools, MensagemAcimaDoLimiteEncerraSemAvisarOOutroLado) {
  rodar([](asio::io_context& ctx) -> Tarefa<void> {
    ServidorFalso servidor(ctx);
    OpcoesConexao opcoes;
    opcoes.maximo_mensagem = 64 * 1024;
    auto c = co_await conectar(servidor, opcoes);
    bool avisado = false;
    c->ao_encerrar([&] { avisado = true; });
    auto r = asio::co_spawn(ctx, c->comando("Runtime.evaluate"), asio::use_future);
    Json m = co_await servidor.receber();
    const Json cabe = {{"method", "Qualquer.evento"}, {"params", {{"v", std::string(60 * 1024, 'x')}}}};
    co_await servidor.enviar(cabe);
    const Json grande = {{"id", m["id"]}, {"result", {{"v", std::string(65 * 1024, 'x')}}}};
    co_await servidor.enviar(grande);
    auto resposta = co_await esperar(r);
    CO_ASSERT(!resposta.has_value());
    EXPECT_NE(resposta.error().mensagem().find("mensagem acima de 65536 bytes"), std::string::npos)
        << resposta.error().mensagem();
    EXPECT_TRUE(avisado);
    EXPECT_FALSE(c->viva());
    // The pipe stays open: the other side learns nothing until the owner
    // has acted and the connection is let go.
    auto lido = asio::co_spawn(ctx, servidor.receber(), asio::use_future);
    asio::steady_timer t(ctx, std::chrono::milliseconds(200));
    co_await t.async_wait(use_awaitable);
    // A read still pending after 200 ms means that the commands' write end is open: closing it
    // would have ended this read.
    EXPECT_EQ(lido.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    // Let go, the pipe ends for the other side.
    c->fechar();
    // Waits at most 200 * 10 ms, about 2 s, so that a pipe that never closes fails the test
    // instead of hanging it.
    for (int i = 0; i < 200 && lido.wait_for(std::chrono::seconds(0)) != std::future_status::ready; ++i) {
      t.expires_after(std::chrono::milliseconds(10));
      co_await t.async_wait(use_awaitable);
    }
    CO_ASSERT(lido.wait_for(std::chrono::seconds(0)) == std::future_status::ready);
    // With the write end closed, the read reaches end of file before any NUL; the awaitable throws
    // that as system_error and the future carries it here.
    EXPECT_THROW(lido.get(), boost::system::system_error);
  });
}

}  // namespace
}  // namespace lexoria
