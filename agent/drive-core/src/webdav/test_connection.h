#pragma once
// Test doubles for the byte stream: a connection that hands out scripted
// reads (split however a test likes) and keeps what was written, and a helper
// that runs one coroutine to its end.

#include <deque>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "agent/drive-core/src/webdav/connection.h"

namespace drive_core::testing {

// Reads return the scripted pieces in order (cut to the caller's buffer),
// then `error_at_end` if set, then end of stream.
class ScriptedConnection : public Connection {
 public:
  ScriptedConnection() = default;
  explicit ScriptedConnection(std::vector<std::string> reads)
      : reads_(reads.begin(), reads.end()) {}

  // Splits `bytes` into reads of `step` bytes (the last may be shorter).
  static ScriptedConnection in_steps(std::string_view bytes, std::size_t step) {
    std::vector<std::string> reads;
    for (std::size_t i = 0; i < bytes.size(); i += step) {
      reads.emplace_back(bytes.substr(i, step));
    }
    return ScriptedConnection(std::move(reads));
  }

  std::optional<std::error_code> error_at_end;
  std::optional<std::error_code> write_error;
  std::size_t max_write = static_cast<std::size_t>(-1);  // per write call
  std::string written;
  std::size_t read_calls = 0;

  asio::awaitable<IoResult> read_some(std::span<char> buffer) override {
    ++read_calls;
    if (reads_.empty()) {
      if (error_at_end) co_return std::unexpected(*error_at_end);
      co_return std::size_t{0};
    }
    std::string& front = reads_.front();
    std::size_t n = std::min(buffer.size(), front.size() - offset_);
    std::copy_n(front.data() + offset_, n, buffer.data());
    offset_ += n;
    if (offset_ == front.size()) {
      reads_.pop_front();
      offset_ = 0;
    }
    co_return n;
  }

  asio::awaitable<IoResult> write_some(std::span<const char> data) override {
    if (write_error) co_return std::unexpected(*write_error);
    std::size_t n = std::min(data.size(), max_write);
    written.append(data.data(), n);
    co_return n;
  }

 private:
  std::deque<std::string> reads_;
  std::size_t offset_ = 0;  // into reads_.front()
};

template <class T>
T run_coroutine(asio::awaitable<T> task) {
  asio::io_context io;
  auto future = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  return future.get();
}

}  // namespace drive_core::testing
