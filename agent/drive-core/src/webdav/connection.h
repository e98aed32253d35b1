#pragma once
// The byte stream a WebDAV request arrives on and its reply leaves by.
//
// The reader and the writers talk to this interface rather than to a socket so
// that tests can hand them any split of the bytes (one byte per read, huge
// reads, bytes left over after the header block) and collect what was written.
// `TcpConnection` is the one real implementation: an accepted loopback socket.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <system_error>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "agent/drive-core/src/fs_util/fs_util.h"

namespace drive_core {

namespace asio = boost::asio;

using IoResult = std::expected<std::size_t, std::error_code>;

class Connection {
 public:
  virtual ~Connection() = default;

  // Bytes of the final reply handed to the connection so far (`write_all`
  // counts them; an interim "100 Continue" does not). Once a reply has
  // started, a failure can only end the connection: another reply appended
  // to a half-sent body would be read as part of it.
  std::uint64_t reply_bytes = 0;

  // Reads at least one byte into `buffer`, or 0 at the end of the stream.
  virtual asio::awaitable<IoResult> read_some(std::span<char> buffer) = 0;
  // Writes some of `data`; 0 bytes accepted means the peer takes no more.
  virtual asio::awaitable<IoResult> write_some(std::span<const char> data) = 0;
};

// Adapts an accepted socket; the socket must outlive the adapter. A write
// that moves no byte for `write_stall_limit` fails with "timed out", so a
// client that stops reading cannot hold its connection and buffers forever.
class TcpConnection final : public Connection {
 public:
  TcpConnection(asio::ip::tcp::socket& socket, std::chrono::milliseconds write_stall_limit);

  asio::awaitable<IoResult> read_some(std::span<char> buffer) override;
  asio::awaitable<IoResult> write_some(std::span<const char> data) override;

  asio::ip::tcp::socket& socket() { return socket_; }

 private:
  asio::ip::tcp::socket& socket_;
  std::chrono::milliseconds write_stall_limit_;
};

// Writes every byte of `data`, in as many writes as the connection needs,
// counting them in `reply_bytes`.
asio::awaitable<std::expected<void, std::error_code>> write_all(
    Connection& connection, std::string_view data);

// The interim reply a client sending "Expect: 100-continue" waits for
// before its body.
asio::awaitable<std::expected<void, std::error_code>> write_continue(Connection& connection);

}  // namespace drive_core
