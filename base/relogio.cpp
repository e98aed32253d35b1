// The real clock and sleeper.
#include "base/relogio.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace base {

namespace asio = boost::asio;

namespace {

class RelogioReal : public Relogio {
 public:
  Instante agora() const override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point agora_utc() const override {
    return std::chrono::system_clock::now();
  }
};

class DormidorReal : public Dormidor {
 public:
  Tarefa<void> dormir(Duracao duracao) override {
    // The timer runs on the awaiting task's own executor and lives in this coroutine's frame, so
    // it lasts as long as the wait. A cancelled wait throws out of `dormir`.
    asio::steady_timer timer(co_await asio::this_coro::executor, duracao);
    co_await timer.async_wait(asio::use_awaitable);
  }
};

}  // namespace

// Built on the first call and shared by all callers; it holds no state.
Relogio& relogio_real() {
  static RelogioReal r;
  return r;
}

Dormidor& dormidor_real() {
  static DormidorReal d;
  return d;
}

}  // namespace base
