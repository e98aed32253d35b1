#pragma once
// Pieces of the DevTools client shared by its source files and tests.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "base/erro.h"
#include "src/navegador/devtools.h"

namespace lexoria {

// A wake-up with room for one pending signal, safe from any thread.
using Sinal = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// One command waiting for its reply. The reader concludes it, the sweep of
// the time limits or of a dropped connection ends it without one; the first
// end wins.
class Pendente : public std::enable_shared_from_this<Pendente> {
 public:
  explicit Pendente(std::chrono::steady_clock::time_point prazo) : prazo(prazo) {}

  // When the reply is overdue.
  const std::chrono::steady_clock::time_point prazo;

  // Completes once the command has ended, however it ended. On a reply the
  // waiter resumes on the reader's very thread when that thread already
  // runs the waiter's executor: a reply then costs no hand-off between
  // threads, which a round trip to the browser would otherwise pay twice.
  // Cancelling the wait ends it without a result.
  template <class Token>
  auto esperar(Token&& token) {
    return boost::asio::async_initiate<Token, void()>(
        [eu = shared_from_this()](auto handler) {
          auto slot = boost::asio::get_associated_cancellation_slot(handler);
          auto executor = boost::asio::get_associated_executor(handler);
          std::unique_lock trava(eu->mutex_);
          if (eu->terminado_) {
            trava.unlock();
            // Never inside the initiation.
            boost::asio::post(executor, std::move(handler));
            return;
          }
          eu->espera_ = [executor, handler = std::move(handler)](bool no_mesmo_fio) mutable {
            if (no_mesmo_fio) {
              boost::asio::dispatch(executor, std::move(handler));
            } else {
              boost::asio::post(executor, std::move(handler));
            }
          };
          if (slot.is_connected()) {
            // Weak: the slot may outlive this wait and be signalled later.
            // Signalled from inside whoever cancels, so resumed later.
            slot.assign([fraco = std::weak_ptr<Pendente>(eu)](boost::asio::cancellation_type) {
              if (auto p = fraco.lock()) p->terminar(std::nullopt, false);
            });
          }
        },
        token);
  }

  // The reply, from the reader: the waiter may resume right here.
  void responder(base::Resultado<Json> r) { terminar(std::move(r), true); }
  // Any other end (the connection dropped, the limit passed) comes from
  // code that is not expecting to run the waiter's code inside it: the
  // waiter resumes later, on its executor.
  void concluir(base::Resultado<Json> r) { terminar(std::move(r), false); }
  void expirar() { terminar(std::nullopt, false); }

  // Drops the wait without resuming it: its executor is shutting down.
  void abandonar() {
    Espera espera;
    std::lock_guard trava(mutex_);
    terminado_ = true;
    espera = std::move(espera_);
  }
  // The reply; none when the command timed out or the wait was cancelled.
  std::optional<base::Resultado<Json>> tomar() {
    std::lock_guard trava(mutex_);
    return std::move(resultado_);
  }

 private:
  void terminar(std::optional<base::Resultado<Json>> r, bool no_mesmo_fio) {
    Espera espera;
    {
      std::lock_guard trava(mutex_);
      if (terminado_) return;
      terminado_ = true;
      resultado_ = std::move(r);
      espera = std::move(espera_);
    }
    if (espera) espera(no_mesmo_fio);
  }

  std::mutex mutex_;
  bool terminado_ = false;
  std::optional<base::Resultado<Json>> resultado_;
  // Resumes the waiter: at once when allowed and possible, else later.
  using Espera = std::move_only_function<void(bool no_mesmo_fio)>;
  Espera espera_;
};

}  // namespace lexoria
