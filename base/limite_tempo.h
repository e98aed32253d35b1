#pragma once
// Time limits: `com_limite` awaits a task for at most a given time, and
// cancels it when the time runs out.

#include <chrono>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/erro.h"
#include "base/relogio.h"
#include "base/tarefa.h"

namespace base {

namespace detail {
template <class T>
struct ResultadoPlano {
  using tipo = Resultado<T>;
};
template <class T>
struct ResultadoPlano<Resultado<T>> {
  using tipo = Resultado<T>;
};
}  // namespace detail

// Awaits `tarefa` for at most `limite`. On expiry the task is cancelled
// (its pending operation throws operation_aborted inside it) and the result
// is an error of kind `tempo_esgotado`. A task that returns a `Resultado`
// gives that `Resultado` directly. An exception thrown by the task is
// rethrown. The sleeper decides what time means (real by default).
template <class T>
Tarefa<typename detail::ResultadoPlano<T>::tipo> com_limite(
    Tarefa<T> tarefa, Duracao limite, Dormidor& dormidor = dormidor_real());

template <class T>
Tarefa<typename detail::ResultadoPlano<T>::tipo> com_limite(Tarefa<T> tarefa,
                                                            Duracao limite,
                                                            Dormidor& dormidor) {
  using Saida = typename detail::ResultadoPlano<T>::tipo;
  using Valor = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  std::optional<Valor> valor;
  auto [ordem, e_tarefa, e_limite] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex,
                         [](Tarefa<T> t, std::optional<Valor>& v) -> Tarefa<void> {
                           if constexpr (std::is_void_v<T>) {
                             co_await std::move(t);
                             v.emplace();
                           } else {
                             v.emplace(co_await std::move(t));
                           }
                         }(std::move(tarefa), valor),
                         asio::deferred),
          asio::co_spawn(ex, dormidor.dormir(limite), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)e_limite;
  if (ordem[0] == 0) {
    if (e_tarefa) std::rethrow_exception(e_tarefa);
    if constexpr (std::is_void_v<T>) {
      co_return Saida{};
    } else {
      co_return Saida(std::move(*valor));
    }
  }
  co_return std::unexpected(Erro(
      fmt::format("tempo esgotado após {} ms",
                  std::chrono::duration_cast<std::chrono::milliseconds>(limite).count()),
      TipoErro::tempo_esgotado));
}

}  // namespace base
