#include "base/canal_unico.h"
#include "base/limite_tempo.h"
#include "base/pool_bloqueio.h"
#include "base/relogio.h"
#include "base/runtime.h"
#include "base/tempo_virtual.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace base {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

TEST(RunBlocking, RunsOnThePoolAndResumesOnTheCallersExecutor) {
  Runtime rt(1);
  auto resultado = rt.bloquear_em([]() -> Tarefa<std::pair<bool, bool>> {
    const auto chamador = std::this_thread::get_id();
    std::thread::id no_pool;
    // Move-only and not default-constructible results must travel too.
    auto valor = co_await run_blocking([&] {
      no_pool = std::this_thread::get_id();
      return std::make_unique<std::string>("feito");
    });
    co_return std::make_pair(no_pool != chamador && *valor == "feito",
                             std::this_thread::get_id() == chamador);
  }());
  EXPECT_TRUE(resultado.first);
  EXPECT_TRUE(resultado.second);
}

TEST(RunBlocking, PassesExceptionsAndVoid) {
  Runtime rt(1);
  int efeito = 0;
  rt.bloquear_em([&]() -> Tarefa<void> { co_await run_blocking([&] { efeito = 7; }); }());
  EXPECT_EQ(efeito, 7);
  EXPECT_THROW(rt.bloquear_em([]() -> Tarefa<int> {
                 co_return co_await run_blocking([]() -> int { throw std::runtime_error("x"); });
               }()),
               std::runtime_error);
}

Tarefa<Resultado<int>> responde_depois(Dormidor& d, Duracao atraso, int valor) {
  co_await d.dormir(atraso);
  co_return valor;
}

TEST(ComLimite, RealTimer) {
  Runtime rt(2);
  auto rapido = rt.bloquear_em(com_limite(responde_depois(dormidor_real(), 1ms, 5), 5s));
  ASSERT_TRUE(rapido.has_value());
  EXPECT_EQ(*rapido, 5);
  auto lento = rt.bloquear_em(com_limite(responde_depois(dormidor_real(), 10s, 5), 20ms));
  ASSERT_FALSE(lento.has_value());
  EXPECT_TRUE(lento.error().e(TipoErro::tempo_esgotado));
}

// A blocking call that outlives its caller: it waits until released, then
// leaves a result whose end the test can see.
struct ChamadaPresa {
  struct Rastro {
    std::mutex mutex;
    std::condition_variable cond;
    bool solta = false;
    bool terminou = false;
    bool resultado_descartado = false;
  };
  struct Resultado_ {
    std::shared_ptr<Rastro> rastro;
    ~Resultado_() {
      if (!rastro) return;
      std::lock_guard t(rastro->mutex);
      rastro->resultado_descartado = true;
      rastro->cond.notify_all();
    }
  };

  std::shared_ptr<Rastro> rastro = std::make_shared<Rastro>();

  Tarefa<Resultado<int>> aguardar(std::shared_ptr<std::atomic<bool>> abandono = nullptr) {
    // Named, not a temporary inside co_await: g++ 12 destroys the captures
    // of such temporaries twice.
    auto chamada = [r = rastro] {
      {
        std::unique_lock t(r->mutex);
        r->cond.wait_for(t, 10s, [&] { return r->solta; });
        r->terminou = true;
      }
      auto resultado = std::make_unique<Resultado_>();
      resultado->rastro = r;
      return resultado;
    };
    auto valor = co_await run_blocking(std::move(chamada), std::move(abandono));
    co_return 1;
  }
  void soltar() {
    std::lock_guard t(rastro->mutex);
    rastro->solta = true;
    rastro->cond.notify_all();
  }
  // True once the call has ended and its result has been dropped.
  bool descartada(Duracao ate) {
    std::unique_lock t(rastro->mutex);
    return rastro->cond.wait_for(t, ate, [&] { return rastro->terminou && rastro->resultado_descartado; });
  }
};

TEST(ComLimite, ReturnsAtItsTimeOverABlockingCallThatOutlivesIt) {
  Runtime rt(2);
  ChamadaPresa chamada;
  auto abandono = std::make_shared<std::atomic<bool>>(false);
  const auto inicio = std::chrono::steady_clock::now();
  auto r = rt.bloquear_em(com_limite(chamada.aguardar(abandono), 200ms));
  const auto decorrido = std::chrono::steady_clock::now() - inicio;
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().e(TipoErro::tempo_esgotado));
  EXPECT_LT(decorrido, 2s);
  EXPECT_TRUE(abandono->load());
  EXPECT_EQ(detail::bloqueios_em_curso().load(), 0);
  // The abandoned call ends on its own and its result is dropped.
  chamada.soltar();
  EXPECT_TRUE(chamada.descartada(5s));
}

TEST(RunBlocking, ACallOutlivingAStoppedRuntimeDropsItsResult) {
  ChamadaPresa chamada;
  {
    Runtime rt(1);
    rt.iniciar(chamada.aguardar());
    std::this_thread::sleep_for(20ms);
  }
  chamada.soltar();
  EXPECT_TRUE(chamada.descartada(5s));
}

TEST(RunBlocking, ACallEndingAsItsRuntimeGoesTouchesNothingOfIt) {
  // The end of the call races the runtime's destruction: its wake-up is
  // either queued while the context is still there or dropped with it.
  for (int vez = 0; vez < 400; ++vez) {
    auto solta = std::make_shared<std::atomic<bool>>(false);
    auto comecou = std::make_shared<std::atomic<bool>>(false);
    std::thread soltador;
    {
      Runtime rt(1);
      rt.iniciar([](auto solta, auto comecou) -> Tarefa<void> {
        auto chamada = [solta, comecou] {
          comecou->store(true);
          while (!solta->load()) std::this_thread::yield();
        };
        co_await run_blocking(std::move(chamada));
      }(solta, comecou));
      while (!comecou->load()) std::this_thread::yield();
      soltador = std::thread([solta, atraso = std::chrono::microseconds(vez % 40)] {
        const auto ate = std::chrono::steady_clock::now() + atraso;
        while (std::chrono::steady_clock::now() < ate) {
        }
        solta->store(true);
      });
    }
    soltador.join();
  }
  // The released calls end before the next test counts blocking calls.
  const auto ate = std::chrono::steady_clock::now() + 5s;
  while (detail::bloqueios_em_curso().load() != 0 && std::chrono::steady_clock::now() < ate) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(detail::bloqueios_em_curso().load(), 0);
}

TEST(TempoVirtual, AHungBlockingCallHoldsTheClockOnlyForAWhile) {
  asio::io_context io;
  TempoVirtual tempo;
  tempo.definir_espera_bloqueio(50ms);
  ChamadaPresa chamada;
  std::optional<Resultado<int>> r;
  bool depois = false;
  asio::co_spawn(io, [&]() -> Tarefa<void> {
    r = co_await com_limite(chamada.aguardar(), 30s, tempo);
    // The abandoned call no longer holds the clock.
    co_await tempo.dormir(10s);
    depois = true;
  }, asio::detached);
  const auto inicio = std::chrono::steady_clock::now();
  ASSERT_TRUE(tempo.rodar_ate(io, [&] { return depois; }));
  EXPECT_LT(std::chrono::steady_clock::now() - inicio, 2s);
  EXPECT_TRUE(r->error().e(TipoErro::tempo_esgotado));
  EXPECT_EQ(tempo.decorrido(), 40s);
  chamada.soltar();
  EXPECT_TRUE(chamada.descartada(5s));
}

TEST(TempoVirtual, LimitAndLoopRunInVirtualTime) {
  asio::io_context io;
  TempoVirtual tempo;
  std::optional<Resultado<int>> lento, rapido;
  std::optional<Resultado<void>> vazio;
  asio::co_spawn(io, [&]() -> Tarefa<void> {
    lento = co_await com_limite(responde_depois(tempo, 30s, 1), 15s, tempo);
    rapido = co_await com_limite(responde_depois(tempo, 10s, 2), 15s, tempo);
    // A task without a value gives Resultado<void>.
    vazio = co_await com_limite(tempo.dormir(20s), 15s, tempo);
  }, asio::detached);
  ASSERT_TRUE(tempo.rodar_ate(io, [&] { return vazio.has_value(); }));
  EXPECT_TRUE(vazio->error().e(TipoErro::tempo_esgotado));
  ASSERT_FALSE(lento->has_value());
  EXPECT_TRUE(lento->error().e(TipoErro::tempo_esgotado));
  EXPECT_EQ(**rapido, 2);
  // 15 s for each expired limit, 10 s for the second sleep; the cancelled
  // sleeps left nothing behind.
  EXPECT_EQ(tempo.decorrido(), 40s);
  EXPECT_EQ(tempo.dormindo(), 0u);
}

TEST(CanalUnico, ValueAcrossThreadsAndClosedSender) {
  Runtime rt(1);
  auto [envio, recepcao] = canal_unico<std::string>();
  std::thread remetente([e = std::move(envio)]() mutable {
    std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(e.enviar("pronto"));
  });
  auto r = rt.bloquear_em(recepcao.receber());
  remetente.join();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, "pronto");

  auto [envio2, recepcao2] = canal_unico<int>();
  { auto descartado = std::move(envio2); }
  auto fechado = rt.bloquear_em(recepcao2.receber());
  ASSERT_FALSE(fechado.has_value());
  EXPECT_TRUE(fechado.error().e(TipoErro::cancelado));
}


TEST(TempoVirtual, LoopTicksAndEqualDeadlinesWakeInOrder) {
  asio::io_context io;
  TempoVirtual tempo;
  std::vector<std::string> ordem;
  const Instante inicio = tempo.agora();
  asio::co_spawn(io, [&]() -> Tarefa<void> {
    for (;;) {
      co_await tempo.dormir(15s);
      ordem.push_back(fmt::format("laço {}s", std::chrono::duration_cast<std::chrono::seconds>(
                                                   tempo.agora() - inicio).count()));
    }
  }, asio::detached);
  for (const char* nome : {"a", "b"}) {
    asio::co_spawn(io, [&, nome]() -> Tarefa<void> {
      co_await tempo.dormir(30s);
      ordem.push_back(nome);
    }, asio::detached);
  }
  tempo.rodar_por(io, 60s);
  // At 30 s the sleeps of a and b (begun at 0 s) come before the loop's
  // second sleep (begun at 15 s).
  EXPECT_EQ(ordem, (std::vector<std::string>{"laço 15s", "a", "b", "laço 30s", "laço 45s",
                                             "laço 60s"}));
  EXPECT_EQ(tempo.decorrido(), 60s);
  EXPECT_EQ(tempo.agora_utc(), std::chrono::sys_days(std::chrono::year(2025) / 1 / 1) + 60s);

  // Moved by hand: a sleep wakes only once its whole duration has passed.
  tempo.avancar(14s);
  io.restart();
  io.poll();
  EXPECT_EQ(ordem.size(), 6u);
  tempo.avancar(1s);
  io.restart();
  io.poll();
  EXPECT_EQ(ordem.back(), "laço 75s");
}

TEST(TempoVirtual, ACallEndingJustAsTheRunnerLooksIsNotTakenForTheEnd) {
  // Short calls end at every moment of the runner's loop, among them
  // between its look at the queue and its look at the calls in flight.
  asio::io_context io;
  TempoVirtual tempo;
  constexpr int kChamadas = 20000;
  int feitas = 0;
  asio::co_spawn(io, [&]() -> Tarefa<void> {
    for (int i = 0; i < kChamadas; ++i) {
      feitas += co_await run_blocking([i] {
        for (volatile int giro = 0; giro < i % 64; giro = giro + 1) {
        }
        return 1;
      });
    }
  }, asio::detached);
  EXPECT_TRUE(tempo.rodar_ate(io, [&] { return feitas == kChamadas; })) << feitas;
  EXPECT_EQ(tempo.decorrido(), 0s);
}

TEST(TempoVirtual, DoesNotJumpWhileBlockingWorkRuns) {
  asio::io_context io;
  TempoVirtual tempo;
  std::optional<Resultado<int>> r;
  asio::co_spawn(io, [&]() -> Tarefa<void> {
    // A real 50 ms call under a 1 s virtual limit: the clock must wait for it.
    r = co_await com_limite(
        []() -> Tarefa<Resultado<int>> {
          co_return co_await run_blocking([] {
            std::this_thread::sleep_for(50ms);
            return Resultado<int>(9);
          });
        }(),
        1s, tempo);
  }, asio::detached);
  ASSERT_TRUE(tempo.rodar_ate(io, [&] { return r.has_value(); }));
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ(**r, 9);
  EXPECT_EQ(tempo.decorrido(), 0s);
}

TEST(CanalUnico, ReceiveCancelledByALimitLeavesTheChannelUsable) {
  asio::io_context io;
  TempoVirtual tempo;
  auto [envio, recepcao] = canal_unico<int>();
  std::optional<Resultado<int>> primeiro, segundo;
  asio::co_spawn(io, [&]() -> Tarefa<void> {
    primeiro = co_await com_limite(recepcao.receber(), 10s, tempo);
    segundo = co_await recepcao.receber();
  }, asio::detached);
  ASSERT_TRUE(tempo.rodar_ate(io, [&] { return primeiro.has_value(); }));
  EXPECT_TRUE(primeiro->error().e(TipoErro::tempo_esgotado));
  EXPECT_TRUE(envio.enviar(4));
  EXPECT_FALSE(envio.enviar(5));  // one value only
  ASSERT_TRUE(tempo.rodar_ate(io, [&] { return segundo.has_value(); }));
  EXPECT_EQ(**segundo, 4);
}

TEST(CanalUnico, BlockingReceiveAndDroppedReceiver) {
  auto [envio, recepcao] = canal_unico<int>();
  auto vazio = recepcao.receber_bloqueando(10ms);
  EXPECT_TRUE(vazio.error().e(TipoErro::tempo_esgotado));
  std::thread t([e = std::move(envio)]() mutable { e.enviar(1); });
  EXPECT_EQ(recepcao.receber_bloqueando().value(), 1);
  t.join();

  auto [envio2, recepcao2] = canal_unico<int>();
  { auto descartada = std::move(recepcao2); }
  EXPECT_FALSE(envio2.receptor_ativo());
  EXPECT_FALSE(envio2.enviar(1));
}

TEST(TempoVirtual, AContextDestroyedFirstTakesItsSleepersAndWaitersWithIt) {
  // The clock and the sender outlive the context: their later wake-ups
  // must find nothing to touch (ASan checks this).
  TempoVirtual tempo;
  auto [envio, recepcao] = canal_unico<int>();
  {
    asio::io_context io;
    asio::co_spawn(io, [&]() -> Tarefa<void> {
      for (;;) co_await tempo.dormir(1s);
    }, asio::detached);
    asio::co_spawn(io, [&]() -> Tarefa<void> {
      co_await recepcao.receber();
    }, asio::detached);
    tempo.rodar_por(io, 3s);
    EXPECT_EQ(tempo.dormindo(), 1u);
  }
  tempo.avancar(5s);
  EXPECT_TRUE(envio.enviar(1));
}

}  // namespace
}  // namespace base
