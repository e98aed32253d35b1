#pragma once
// Blocking work that the awaiting task can abandon: a cancellation of the
// task raises a flag the blocking call watches (curl checks it while it
// transfers), so the call ends early instead of running on unseen.

#include <atomic>
#include <memory>
#include <type_traits>

#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/runtime.h"

namespace drive_core {

template <class F>
base::Tarefa<std::invoke_result_t<F&>> run_blocking_cancellable(
    F fn, std::shared_ptr<std::atomic<bool>> cancel) {
  auto state = co_await boost::asio::this_coro::cancellation_state;
  auto slot = state.slot();
  if (slot.is_connected()) {
    slot.assign([cancel](boost::asio::cancellation_type) { cancel->store(true); });
  }
  auto result = co_await base::run_blocking(std::move(fn));
  if (slot.is_connected()) slot.clear();
  co_return result;
}

}  // namespace drive_core
