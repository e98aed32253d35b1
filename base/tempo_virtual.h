#pragma once
// Virtual time for tests, so that loops of 15 s, 30 s and back-offs run at
// once and in a fixed order.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/io_context.hpp>

#include "base/relogio.h"
#include "base/tarefa.h"

namespace base {

// Virtual time for tests: a clock that stands still until moved, and a
// sleeper whose sleeps end when the clock reaches their deadline.
//
// Two ways to move it:
//  - `avancar(d)` from the test, then let the context run (the woken tasks
//    are posted to their executors);
//  - `rodar_por(io, d)` / `rodar_ate(io, pronto)` on a single-threaded
//    io_context: runs every ready handler, and whenever nothing is ready and
//    no blocking call is in flight jumps to the next deadline. Deterministic:
//    equal deadlines wake in the order the sleeps began.
//
// A blocking call holds the clock only for a while (`definir_espera_bloqueio`,
// 1 s of real time by default, counted from the latest call to begin): a
// call that hangs must not keep a time limit over it from ever expiring.
class TempoVirtual : public Relogio, public Dormidor {
 public:
  TempoVirtual();
  ~TempoVirtual() override;

  Instante agora() const override;
  // The wall clock moves with the virtual one, from 2025-01-01T00:00:00Z
  // unless the test sets another start.
  std::chrono::system_clock::time_point agora_utc() const override;
  void definir_utc(std::chrono::system_clock::time_point inicio);
  Tarefa<void> dormir(Duracao duracao) override;

  // Virtual time elapsed since construction.
  Duracao decorrido() const;
  // Tasks currently asleep.
  std::size_t dormindo() const;

  // Moves the clock by `duracao` and wakes every sleep due by then.
  void avancar(Duracao duracao);

  // Runs `io` and the virtual clock until `duracao` of virtual time has
  // passed and nothing is ready.
  void rodar_por(boost::asio::io_context& io, Duracao duracao);
  // Runs until `pronto()` holds; false when `limite` of virtual time passes
  // first or when nothing can move any more.
  bool rodar_ate(boost::asio::io_context& io, const std::function<bool()>& pronto,
                 Duracao limite = std::chrono::hours(24 * 365));

  // How long (real time) blocking calls in flight hold the virtual clock.
  void definir_espera_bloqueio(Duracao espera);

  struct Espera;

 private:
  void acordar_ate(Instante ate);
  void cancelar(std::pair<Instante, std::uint64_t> chave);
  std::optional<Instante> proximo_prazo() const;
  // Whether every blocking call in flight has held the clock long enough.
  bool bloqueios_demorados() const;

  mutable std::mutex mutex_;
  Instante agora_;   // guarded by mutex_
  Instante inicio_;
  std::chrono::system_clock::time_point utc_inicio_;  // guarded by mutex_: matches inicio_
  std::uint64_t proximo_id_ = 0;                           // guarded by mutex_
  std::map<std::pair<Instante, std::uint64_t>, std::shared_ptr<Espera>> esperas_;  // guarded by mutex_
  std::atomic<Duracao::rep> espera_bloqueio_;
};

}  // namespace base
