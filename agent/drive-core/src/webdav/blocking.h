#pragma once
// Where the module's file work runs: the runtime's blocking pool, so a slow
// disk never stalls a connection task.

#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/runtime.h"

namespace drive_core::detail {

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> on_blocking_pool(F f) {
  co_return co_await base::run_blocking(std::move(f));
}

}  // namespace drive_core::detail
