#pragma once
// Injectable time: the clock and the sleeper that loops, back-offs and time
// limits use, and the real ones (steady_clock and steady_timer).

#include <chrono>

#include "base/tarefa.h"

namespace base {

// A monotonic clock for durations and deadlines, and the wall clock (UTC)
// for stamps such as the time of the last sync.
class Relogio {
 public:
  virtual ~Relogio() = default;
  virtual Instante agora() const = 0;
  virtual std::chrono::system_clock::time_point agora_utc() const {
    return std::chrono::system_clock::now();
  }
};

// Suspends the calling task. The sleep can be cancelled (as under
// `com_limite`), in which case it throws operation_aborted like an Asio timer.
class Dormidor {
 public:
  virtual ~Dormidor() = default;
  virtual Tarefa<void> dormir(Duracao duracao) = 0;
};

// steady_clock and steady_timer.
Relogio& relogio_real();
Dormidor& dormidor_real();

}  // namespace base
