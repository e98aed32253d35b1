#pragma once
// Where the module's file work runs. Everything that touches the disk goes
// through `on_blocking_pool`, so moving it onto the runtime's blocking pool is
// a change in this one place.

#include <type_traits>

#include <boost/asio/awaitable.hpp>

namespace drive_core::detail {

template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> on_blocking_pool(F f) {
  co_return f();
}

}  // namespace drive_core::detail
