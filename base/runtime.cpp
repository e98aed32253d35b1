/*
 * Runs an Asio context on a fixed set of threads, at least one, until `parar` stops and joins
 * them.
 */
#include "base/runtime.h"

#include <algorithm>

namespace base {

namespace asio = boost::asio;

Runtime::Runtime(std::size_t threads)
    : contexto_(static_cast<int>(std::max<std::size_t>(threads, 1))),
      trabalho_(asio::make_work_guard(contexto_)) {
  threads_.reserve(std::max<std::size_t>(threads, 1));
  for (std::size_t i = 0; i < std::max<std::size_t>(threads, 1); ++i) {
    threads_.emplace_back([this] { contexto_.run(); });
  }
}

Runtime::~Runtime() { parar(); }

// Must be called from outside the workers, as a thread cannot join itself.
void Runtime::parar() {
  trabalho_.reset();
  contexto_.stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

}  // namespace base
