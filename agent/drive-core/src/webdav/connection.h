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
#include <memory>
#include <span>
#include <string_view>
#include <system_error>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "agent/drive-core/src/fs_util/fs_util.h"

namespace drive_core {

namespace asio = boost::asio;

using IoResult = std::expected<std::size_t, std::error_code>;

// A file open for reading, shared with the blocking calls that read it: a
// connection dropped while one runs leaves the call its descriptor.
struct ReadableFile {
  int fd = -1;
  ReadableFile() = default;
  explicit ReadableFile(int f) : fd(f) {}
  ReadableFile(const ReadableFile&) = delete;
  ReadableFile& operator=(const ReadableFile&) = delete;
  ~ReadableFile();
};

// How a file copy to the connection ended: the bytes sent, or the step
// that failed ("read file", "write response") with its error.
struct FileCopyError {
  const char* step;
  std::error_code error;
};
using FileCopyResult = std::expected<std::uint64_t, FileCopyError>;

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
  // Writes some of `first` then `second`, in one write where the stream can
  // gather them; by default some of the first that is not empty.
  virtual asio::awaitable<IoResult> write_some_gathered(std::span<const char> first,
                                                        std::span<const char> second);

  // Copies `count` bytes of `file` from `offset` to the connection, fewer
  // when the file ends first; counted in `reply_bytes`. By default through
  // a buffer, each read a trip to the blocking pool.
  virtual asio::awaitable<FileCopyResult> send_file(std::shared_ptr<ReadableFile> file,
                                                    std::uint64_t offset, std::uint64_t count);
};

// An accepted socket that joins the reactor only when it first has to wait:
// a request usually arrives whole and its reply fits the socket's buffer, so
// most connections never wait, and registering and removing each would cost
// two more system calls a connection. Closed when dropped.
class AcceptedSocket {
 public:
  // Takes `fd`, accepted non-blocking, to be waited on through `executor`.
  AcceptedSocket(asio::any_io_executor executor, int fd);
  // Takes a connected socket, which it makes non-blocking.
  explicit AcceptedSocket(asio::ip::tcp::socket socket);
  AcceptedSocket(AcceptedSocket&& other) noexcept;
  AcceptedSocket& operator=(AcceptedSocket&&) = delete;
  ~AcceptedSocket() { close(); }

  int fd() const { return fd_; }
  // The socket as the reactor knows it, registered on first use.
  asio::ip::tcp::socket& waitable();
  void close();

 private:
  int fd_;
  asio::ip::tcp::socket socket_;  // open once registered; owns `fd_` then
};

// Adapts an accepted socket; the socket must outlive the adapter. A write
// that moves no byte for `write_stall_limit` fails with "timed out", so a
// client that stops reading cannot hold its connection and buffers forever.
class TcpConnection final : public Connection {
 public:
  TcpConnection(AcceptedSocket& socket, std::chrono::milliseconds write_stall_limit);

  asio::awaitable<IoResult> read_some(std::span<char> buffer) override;
  asio::awaitable<IoResult> write_some(std::span<const char> data) override;
  asio::awaitable<IoResult> write_some_gathered(std::span<const char> first,
                                                std::span<const char> second) override;
  // The kernel copies the file to the socket (sendfile), on the blocking
  // pool, as much per trip as the socket takes.
  asio::awaitable<FileCopyResult> send_file(std::shared_ptr<ReadableFile> file,
                                            std::uint64_t offset, std::uint64_t count) override;

  // Reads fail with "timed out" once `deadline` has passed, and a read
  // waiting for the client gives up at it.
  void set_read_deadline(std::chrono::steady_clock::time_point deadline) {
    read_deadline_ = deadline;
  }
  bool read_timed_out() const { return read_timed_out_; }

 private:
  AcceptedSocket& socket_;
  std::chrono::milliseconds write_stall_limit_;
  std::chrono::steady_clock::time_point read_deadline_ = std::chrono::steady_clock::time_point::max();
  bool read_timed_out_ = false;
};

// Writes every byte of `data`, in as many writes as the connection needs,
// counting them in `reply_bytes`.
asio::awaitable<std::expected<void, std::error_code>> write_all(
    Connection& connection, std::string_view data);
// The same for `first` followed by `second`, gathered where the stream can.
asio::awaitable<std::expected<void, std::error_code>> write_all(
    Connection& connection, std::string_view first, std::string_view second);

// The interim reply a client sending "Expect: 100-continue" waits for
// before its body.
asio::awaitable<std::expected<void, std::error_code>> write_continue(Connection& connection);

}  // namespace drive_core
