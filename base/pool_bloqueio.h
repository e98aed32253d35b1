#pragma once
// The blocking pool: where files, SQLite, curl and child processes run, apart
// from the task workers, and `run_blocking` to await such a call from a task.

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "base/acordador.h"
#include "base/tarefa.h"

namespace base {

// The process-wide pool that blocking work runs on, apart from the task
// workers so that a slow file or request never stalls a task.
boost::asio::thread_pool& pool_bloqueio();

namespace detail {
// Blocking calls in flight whose caller still waits; virtual time waits for
// them (see TempoVirtual).
std::atomic<int>& bloqueios_em_curso();
// When the latest of them began, in steady_clock ticks.
std::atomic<Duracao::rep>& inicio_ultimo_bloqueio();
}  // namespace detail

// Runs `fn` on the blocking pool and resumes the caller on its own executor
// with fn's result (or its exception).
//
// The call owns `fn` and its result, so the caller may go away first: when
// the awaiting task is cancelled (a time limit, `||`, a stopped runtime) it
// resumes at once with operation_aborted, and the call finishes on its own
// and drops its result. `fn` must therefore own what it touches (capture by
// value or shared ownership): nothing it refers to may live in the
// awaiting coroutine's frame. When given, `abandono` is raised at that
// moment, so a long call (a transfer) can watch it and stop early.
template <class F>
Tarefa<std::invoke_result_t<F&>> run_blocking(
    F fn, std::shared_ptr<std::atomic<bool>> abandono = nullptr);

namespace detail {

// What one blocking call owns, shared by the pool thread and the caller so
// that either may be gone first.
template <class F>
struct EstadoBloqueio {
  using R = std::invoke_result_t<F&>;
  using Valor = std::conditional_t<std::is_void_v<R>, std::monostate, R>;

  EstadoBloqueio(F f, std::shared_ptr<std::atomic<bool>> a)
      : fn(std::move(f)), abandono(std::move(a)) {}

  // Counts the call out once, whichever of its end and its abandonment
  // comes first.
  void descontar() {
    if (contado.exchange(false)) bloqueios_em_curso().fetch_sub(1);
  }

  F fn;
  const std::shared_ptr<std::atomic<bool>> abandono;
  // Written by the pool thread before the wake-up, read by the caller after.
  std::optional<Valor> valor;
  std::exception_ptr excecao;
  std::atomic<bool> contado{true};
  std::mutex mutex;
  Acordador acordador;  // guarded by mutex: empty once woken or abandoned
};

}  // namespace detail

template <class F>
Tarefa<std::invoke_result_t<F&>> run_blocking(F fn, std::shared_ptr<std::atomic<bool>> abandono) {
  using R = std::invoke_result_t<F&>;
  auto estado = std::make_shared<detail::EstadoBloqueio<F>>(std::move(fn), std::move(abandono));
  // Named, not a temporary inside co_await: g++ 12 destroys the captures of
  // such temporaries twice.
  auto iniciar = [estado](auto handler) {
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        detail::inicio_ultimo_bloqueio().store(
            std::chrono::steady_clock::now().time_since_epoch().count());
        detail::bloqueios_em_curso().fetch_add(1);
        {
          std::lock_guard trava(estado->mutex);
          estado->acordador = detail::Acordador(std::move(handler));
        }
        if (slot.is_connected()) {
          slot.assign([estado](boost::asio::cancellation_type) {
            std::unique_lock trava(estado->mutex);
            auto a = std::move(estado->acordador);
            trava.unlock();
            if (!a) return;  // already woken with the result
            if (estado->abandono) estado->abandono->store(true);
            estado->descontar();
            a(boost::asio::error::operation_aborted);
          });
        }
        boost::asio::post(pool_bloqueio(), [estado] {
          try {
            if constexpr (std::is_void_v<R>) {
              estado->fn();
              estado->valor.emplace();
            } else {
              estado->valor.emplace(estado->fn());
            }
          } catch (...) {
            estado->excecao = std::current_exception();
          }
          std::unique_lock trava(estado->mutex);
          auto a = std::move(estado->acordador);
          trava.unlock();
          // Counted until the caller is queued, so virtual time cannot jump
          // between the end of the call and the caller's resumption.
          if (a) a();
          estado->descontar();
        });
      };
  co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable),
                                       void(boost::system::error_code)>(
      std::move(iniciar), boost::asio::use_awaitable);
  if (estado->excecao) std::rethrow_exception(estado->excecao);
  if constexpr (!std::is_void_v<R>) co_return std::move(*estado->valor);
}

}  // namespace base
