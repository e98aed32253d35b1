#pragma once
// The wake-up of a suspended awaiter, resumed on its own executor from any
// thread, and dropped with its context when that context shuts down first.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/system/error_code.hpp>

namespace base::detail {

// The pending wake-up of one suspended awaiter, shared with its context's
// shutdown: a context destroyed before the owner of the wait (a test's
// io_context declared after its TempoVirtual, a channel whose sender
// outlives the receiving context) drops the handler during its own
// shutdown, while it can still take the handler's work back, and a later
// wake finds nothing to do.
struct NucleoAcordador {
  std::mutex mutex;
  std::move_only_function<void(boost::system::error_code)> acordar;  // guarded by mutex
};

void registrar_no_contexto(boost::asio::execution_context& contexto,
                           const std::shared_ptr<NucleoAcordador>& nucleo);

// A suspended awaiter: the completion handler, type-erased, with what it
// needs to be resumed on its own executor from any thread.
class Acordador {
 public:
  Acordador() = default;
  template <class Handler>
  explicit Acordador(Handler handler) {
    auto ex = boost::asio::get_associated_executor(handler);
    auto& contexto = boost::asio::query(ex, boost::asio::execution::context);
    auto guarda = boost::asio::make_work_guard(ex);
    nucleo_ = std::make_shared<NucleoAcordador>();
    nucleo_->acordar = [h = std::move(handler), g = std::move(guarda)](
                           boost::system::error_code ec) mutable {
      auto ex = g.get_executor();
      // The resumed task may let its owner destroy the context at once, so
      // this thread must be done with the context before the handler runs:
      // the guard travels with the handler, and the handler waits until
      // `post` has returned here (post wakes a worker after queueing).
      auto postado = std::make_shared<std::atomic<bool>>(false);
      boost::asio::post(ex, [h = std::move(h), g = std::move(g), ec, postado]() mutable {
        postado->wait(false);
        std::move(h)(ec);
      });
      postado->store(true);
      postado->notify_one();
    };
    registrar_no_contexto(contexto, nucleo_);
  }
  explicit operator bool() const { return nucleo_ != nullptr; }
  void operator()(boost::system::error_code ec = {}) {
    auto nucleo = std::move(nucleo_);
    if (!nucleo) return;
    // Posted under the lock: the context's shutdown takes it too, so the
    // context is either still there to queue the wake-up (and drops it at
    // shutdown) or has dropped it already.
    std::lock_guard trava(nucleo->mutex);
    auto f = std::move(nucleo->acordar);
    nucleo->acordar = nullptr;
    if (f) f(ec);
  }

 private:
  std::shared_ptr<NucleoAcordador> nucleo_;
};

}  // namespace base::detail
