#include "agent/drive-core/src/webdav/connection.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/pool_bloqueio.h"

namespace drive_core {

using namespace asio::experimental::awaitable_operators;

namespace {

// Each read of the buffered copy is one trip to the blocking pool; the
// hand-offs between threads cost far more than the copy, so a trip moves
// 256 KiB, still one fixed buffer per connection.
constexpr std::size_t kCopyBuffer = 256 * 1024;
// What one trip of sendfile may move before it lets the connection's
// thread see to its other work.
constexpr std::uint64_t kSendfileTrip = 16u << 20;
// How long one trip waits for the socket to take more.
constexpr int kSendfileWaitMs = 20;

std::error_code last_error() { return {errno, std::system_category()}; }

}  // namespace

ReadableFile::~ReadableFile() {
  if (fd >= 0) ::close(fd);
}

asio::awaitable<FileCopyResult> Connection::send_file(std::shared_ptr<ReadableFile> file,
                                                      std::uint64_t offset, std::uint64_t count) {
  struct Copy {
    std::shared_ptr<ReadableFile> file;
    std::vector<char> buffer;
  };
  auto copy = std::make_shared<Copy>(
      Copy{std::move(file), std::vector<char>(std::min<std::uint64_t>(count, kCopyBuffer))});
  std::uint64_t sent = 0;
  while (sent < count) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(count - sent, copy->buffer.size()));
    auto read = [copy, want, at = offset + sent]() -> std::expected<std::size_t, std::error_code> {
      for (;;) {
        ssize_t n = ::pread(copy->file->fd, copy->buffer.data(), want, static_cast<off_t>(at));
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return std::unexpected(last_error());
      }
    };
    auto n = co_await base::run_blocking(std::move(read));
    if (!n) co_return std::unexpected(FileCopyError{"read file", n.error()});
    if (*n == 0) break;  // the file ended early
    auto written = co_await write_all(*this, std::string_view(copy->buffer.data(), *n));
    if (!written) co_return std::unexpected(FileCopyError{"write response", written.error()});
    sent += *n;
  }
  co_return sent;
}

asio::awaitable<IoResult> Connection::write_some_gathered(std::span<const char> first,
                                                          std::span<const char> second) {
  co_return co_await write_some(first.empty() ? second : first);
}

AcceptedSocket::AcceptedSocket(asio::any_io_executor executor, int fd)
    : fd_(fd), socket_(std::move(executor)) {}

AcceptedSocket::AcceptedSocket(asio::ip::tcp::socket socket)
    : fd_(socket.native_handle()), socket_(std::move(socket)) {
  boost::system::error_code ignored;
  socket_.non_blocking(true, ignored);
}

AcceptedSocket::AcceptedSocket(AcceptedSocket&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), socket_(std::move(other.socket_)) {}

asio::ip::tcp::socket& AcceptedSocket::waitable() {
  if (!socket_.is_open() && fd_ >= 0) {
    // Should the registration fail, the socket stays closed and every wait
    // on it fails: the connection ends.
    boost::system::error_code ignored;
    socket_.assign(asio::ip::tcp::v4(), fd_, ignored);
  }
  return socket_;
}

void AcceptedSocket::close() {
  if (socket_.is_open()) {
    boost::system::error_code ignored;
    socket_.close(ignored);
  } else if (fd_ >= 0) {
    ::close(fd_);
  }
  fd_ = -1;
}

// Reads and writes are first tried at once, without waiting: the bytes are
// usually there (or the socket's buffer has room), and a round trip through
// the reactor costs more than the copy. Only when the socket would block does
// the connection wait for it.
TcpConnection::TcpConnection(AcceptedSocket& socket, std::chrono::milliseconds write_stall_limit)
    : socket_(socket), write_stall_limit_(write_stall_limit) {}

namespace {
bool would_block(int error) { return error == EAGAIN || error == EWOULDBLOCK; }
}  // namespace

asio::awaitable<IoResult> TcpConnection::read_some(std::span<char> buffer) {
  for (;;) {
    if (std::chrono::steady_clock::now() >= read_deadline_) {
      read_timed_out_ = true;
      co_return std::unexpected(std::make_error_code(std::errc::timed_out));
    }
    ssize_t got = ::recv(socket_.fd(), buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (got >= 0) co_return static_cast<std::size_t>(got);
    if (errno == EINTR) continue;
    if (!would_block(errno)) co_return std::unexpected(last_error());
    // Nothing there yet: wait for the client, at most until the deadline.
    auto& socket = socket_.waitable();
    if (read_deadline_ == std::chrono::steady_clock::time_point::max()) {
      auto [wait_ec] = co_await socket.async_wait(asio::ip::tcp::socket::wait_read,
                                                  asio::as_tuple(asio::use_awaitable));
      if (wait_ec) co_return std::unexpected(std::error_code(wait_ec));
      continue;
    }
    asio::steady_timer deadline(socket.get_executor(), read_deadline_);
    auto ready = co_await (socket.async_wait(asio::ip::tcp::socket::wait_read,
                                             asio::as_tuple(asio::use_awaitable)) ||
                           deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (ready.index() == 0) {
      if (auto [wait_ec] = std::get<0>(ready); wait_ec)
        co_return std::unexpected(std::error_code(wait_ec));
    }
  }
}

asio::awaitable<IoResult> TcpConnection::write_some(std::span<const char> data) {
  co_return co_await write_some_gathered(data, {});
}

asio::awaitable<IoResult> TcpConnection::write_some_gathered(std::span<const char> first,
                                                             std::span<const char> second) {
  // Only a full socket buffer makes the write wait, and only then is the
  // limit armed.
  for (;;) {
    iovec parts[2] = {{const_cast<char*>(first.data()), first.size()},
                      {const_cast<char*>(second.data()), second.size()}};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = second.empty() ? 1 : 2;
    ssize_t n = ::sendmsg(socket_.fd(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) co_return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (!would_block(errno)) co_return std::unexpected(last_error());
    break;
  }
  auto& socket = socket_.waitable();
  const std::span<const char> data = first.empty() ? second : first;
  asio::steady_timer deadline(socket.get_executor(), write_stall_limit_);
  auto outcome = co_await (
      socket.async_write_some(asio::buffer(data.data(), data.size()),
                              asio::as_tuple(asio::use_awaitable)) ||
      deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (outcome.index() == 1) {
    co_return std::unexpected(std::make_error_code(std::errc::timed_out));
  }
  auto [write_ec, written] = std::get<0>(outcome);
  if (write_ec) co_return std::unexpected(std::error_code(write_ec));
  co_return written;
}

asio::awaitable<FileCopyResult> TcpConnection::send_file(std::shared_ptr<ReadableFile> file,
                                                         std::uint64_t offset,
                                                         std::uint64_t count) {
  // The blocking call writes through a descriptor of its own for the same
  // socket: a connection dropped meanwhile closes its socket, and the
  // number must not be reused under the call.
  auto socket = std::make_shared<ReadableFile>(::fcntl(socket_.fd(), F_DUPFD_CLOEXEC, 0));
  if (socket->fd < 0) co_return std::unexpected(FileCopyError{"write response", last_error()});
  struct Trip {
    std::uint64_t sent = 0;
    bool ended = false;  // the file had no more bytes
    bool full = false;   // the socket took no more for now
  };
  std::uint64_t sent = 0;
  while (sent < count) {
    auto abandoned = std::make_shared<std::atomic<bool>>(false);
    auto copy = [file, socket, abandoned, at = offset + sent,
                 left = count - sent]() -> std::expected<Trip, FileCopyError> {
      Trip trip;
      while (trip.sent < left && trip.sent < kSendfileTrip && !abandoned->load()) {
        off_t position = static_cast<off_t>(at + trip.sent);
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(left - trip.sent, kSendfileTrip));
        ssize_t n = ::sendfile(socket->fd, file->fd, &position, want);
        if (n > 0) {
          trip.sent += static_cast<std::uint64_t>(n);
          continue;
        }
        if (n == 0) {
          trip.ended = true;
          break;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          // A client that reads keeps up within moments; waiting here a
          // little saves a round trip between threads for each socket
          // buffer's worth. A slower one is waited for by the connection.
          pollfd writable{socket->fd, POLLOUT, 0};
          if (::poll(&writable, 1, kSendfileWaitMs) > 0) continue;
          trip.full = true;
          break;
        }
        const int error = errno;
        // A failure of the socket is the write's; anything else is the read's.
        const bool socket_failed = error == EPIPE || error == ECONNRESET || error == ENOTCONN;
        return std::unexpected(FileCopyError{socket_failed ? "write response" : "read file",
                                             std::error_code(error, std::system_category())});
      }
      return trip;
    };
    auto trip = co_await base::run_blocking(std::move(copy), abandoned);
    if (!trip) co_return std::unexpected(trip.error());
    sent += trip->sent;
    reply_bytes += trip->sent;
    if (trip->ended) break;
    if (trip->full) {
      auto& waitable = socket_.waitable();
      asio::steady_timer deadline(waitable.get_executor(), write_stall_limit_);
      auto ready = co_await (
          waitable.async_wait(asio::ip::tcp::socket::wait_write, asio::as_tuple(asio::use_awaitable)) ||
          deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
      if (ready.index() == 1) {
        co_return std::unexpected(
            FileCopyError{"write response", std::make_error_code(std::errc::timed_out)});
      }
      if (auto [ec] = std::get<0>(ready); ec) {
        co_return std::unexpected(FileCopyError{"write response", std::error_code(ec)});
      }
    }
  }
  co_return sent;
}

asio::awaitable<std::expected<void, std::error_code>> write_all(
    Connection& connection, std::string_view data) {
  while (!data.empty()) {
    auto written = co_await connection.write_some(data);
    if (!written) co_return std::unexpected(written.error());
    if (*written == 0) co_return std::unexpected(write_zero_error());
    connection.reply_bytes += *written;
    data.remove_prefix(*written);
  }
  co_return std::expected<void, std::error_code>{};
}

asio::awaitable<std::expected<void, std::error_code>> write_all(
    Connection& connection, std::string_view first, std::string_view second) {
  while (!first.empty() || !second.empty()) {
    auto written = co_await connection.write_some_gathered(first, second);
    if (!written) co_return std::unexpected(written.error());
    if (*written == 0) co_return std::unexpected(write_zero_error());
    connection.reply_bytes += *written;
    const std::size_t from_first = std::min(*written, first.size());
    first.remove_prefix(from_first);
    second.remove_prefix(*written - from_first);
  }
  co_return std::expected<void, std::error_code>{};
}

asio::awaitable<std::expected<void, std::error_code>> write_continue(Connection& connection) {
  std::string_view data = "HTTP/1.1 100 Continue\r\n\r\n";
  const std::uint64_t before = connection.reply_bytes;
  auto written = co_await write_all(connection, data);
  connection.reply_bytes = before;
  co_return written;
}

}  // namespace drive_core
