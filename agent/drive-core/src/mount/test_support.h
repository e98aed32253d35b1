#pragma once
// Small helpers of the mount tests: loopback ports and waiting for what
// another thread or process does.

#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "agent/drive-core/src/testing/own_sockets.h"

namespace drive_core::testing {

// A loopback port that was free a moment ago.
inline std::uint16_t free_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

// Whether this process has a socket listening on the loopback `port`.
// Connecting would not tell: once our server has let the port go another
// process may take it, and a connection to a free port of the ephemeral
// range can meet itself.
inline bool listening(std::uint16_t port) {
  for (const auto& socket : listening_sockets(port)) {
    if (!descriptors_pointing_at(socket).empty()) return true;
  }
  return false;
}

// Polls `done` until it holds or `limit` passes.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace drive_core::testing
