#pragma once
// Tasks: C++20 coroutines on Asio (`Tarefa<T>`), and the steady-clock
// durations and instants they wait in. Failures travel as `Resultado`; an
// exception that escapes a task still reaches whoever awaits it, as Asio does.

#include <chrono>

#include <boost/asio/awaitable.hpp>

namespace base {

template <class T = void>
using Tarefa = boost::asio::awaitable<T>;

using Duracao = std::chrono::steady_clock::duration;
using Instante = std::chrono::steady_clock::time_point;

}  // namespace base
