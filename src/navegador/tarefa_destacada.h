#pragma once
// The handle of a detached task: releasing it neither cancels nor waits for
// the task; it only lets its owner ask whether the task has ended.

#include <atomic>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace lexoria {

class TarefaDestacada {
 public:
  TarefaDestacada() = default;

  // Spawns `corpo` detached on `executor`.
  static TarefaDestacada iniciar(boost::asio::any_io_executor executor,
                                 boost::asio::awaitable<void> corpo) {
    auto fim = std::make_shared<std::atomic<bool>>(false);
    boost::asio::co_spawn(
        executor,
        [](boost::asio::awaitable<void> corpo,
           std::shared_ptr<std::atomic<bool>> fim) -> boost::asio::awaitable<void> {
          try {
            co_await std::move(corpo);
          } catch (...) {
          }
          fim->store(true);
        }(std::move(corpo), fim),
        boost::asio::detached);
    TarefaDestacada t;
    t.fim_ = std::move(fim);
    return t;
  }

  bool valida() const { return fim_ != nullptr; }
  bool terminou() const { return fim_ && fim_->load(); }

 private:
  std::shared_ptr<std::atomic<bool>> fim_;
};

}  // namespace lexoria
