#pragma once
// The async runtime: a multi-threaded Asio context whose workers run the
// tasks, started from outside any task and waited for there.

#include <cstddef>
#include <exception>
#include <future>
#include <memory>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "base/tarefa.h"

namespace base {

// A multi-threaded io_context with its worker threads.
class Runtime {
 public:
  explicit Runtime(std::size_t threads = 2);
  // Stops the context and joins the workers; tasks still suspended are
  // destroyed with it.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& contexto() { return contexto_; }
  boost::asio::any_io_executor executor() { return contexto_.get_executor(); }

  // Starts `tarefa` on the workers; the future gives its value or exception.
  template <class T>
  std::future<T> iniciar(Tarefa<T> tarefa);

  // Runs `tarefa` on the workers and waits for it on the calling thread,
  // which must not be one of the workers.
  template <class T>
  T bloquear_em(Tarefa<T> tarefa) {
    return iniciar(std::move(tarefa)).get();
  }

  void parar();

 private:
  boost::asio::io_context contexto_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> trabalho_;
  std::vector<std::thread> threads_;
};

template <class T>
std::future<T> Runtime::iniciar(Tarefa<T> tarefa) {
  auto promessa = std::make_shared<std::promise<T>>();
  auto futuro = promessa->get_future();
  boost::asio::co_spawn(
      contexto_,
      [](Tarefa<T> t, std::shared_ptr<std::promise<T>> p) -> Tarefa<void> {
        try {
          if constexpr (std::is_void_v<T>) {
            co_await std::move(t);
            p->set_value();
          } else {
            p->set_value(co_await std::move(t));
          }
        } catch (...) {
          p->set_exception(std::current_exception());
        }
      }(std::move(tarefa), promessa),
      boost::asio::detached);
  return futuro;
}

}  // namespace base
