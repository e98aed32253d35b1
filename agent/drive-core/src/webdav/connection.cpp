#include "agent/drive-core/src/webdav/connection.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace drive_core {

using namespace asio::experimental::awaitable_operators;

// Reads and writes are first tried at once, without waiting: the bytes are
// usually there (or the socket's buffer has room), and a round trip through
// the reactor costs more than the copy. Only when the socket would block does
// the connection wait for it.
TcpConnection::TcpConnection(asio::ip::tcp::socket& socket,
                             std::chrono::milliseconds write_stall_limit)
    : socket_(socket), write_stall_limit_(write_stall_limit) {
  boost::system::error_code ignored;
  socket_.non_blocking(true, ignored);
}

namespace {
bool would_block(const boost::system::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}
}  // namespace

asio::awaitable<IoResult> TcpConnection::read_some(std::span<char> buffer) {
  boost::system::error_code now;
  std::size_t got = socket_.read_some(asio::buffer(buffer.data(), buffer.size()), now);
  if (!now) co_return got;
  if (now == asio::error::eof) co_return std::size_t{0};
  if (!would_block(now)) co_return std::unexpected(std::error_code(now));
  auto [ec, n] = co_await socket_.async_read_some(
      asio::buffer(buffer.data(), buffer.size()),
      asio::as_tuple(asio::use_awaitable));
  if (ec == asio::error::eof) co_return std::size_t{0};
  if (ec) co_return std::unexpected(ec);
  co_return n;
}

asio::awaitable<IoResult> TcpConnection::write_some(
    std::span<const char> data) {
  // Only a full socket buffer makes the write wait, and only then is the
  // limit armed.
  boost::system::error_code ec;
  std::size_t n = socket_.write_some(asio::buffer(data.data(), data.size()), ec);
  if (!ec) co_return n;
  if (!would_block(ec)) co_return std::unexpected(std::error_code(ec));
  asio::steady_timer deadline(socket_.get_executor(), write_stall_limit_);
  auto outcome = co_await (
      socket_.async_write_some(asio::buffer(data.data(), data.size()),
                               asio::as_tuple(asio::use_awaitable)) ||
      deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (outcome.index() == 1) {
    co_return std::unexpected(std::make_error_code(std::errc::timed_out));
  }
  auto [write_ec, written] = std::get<0>(outcome);
  if (write_ec) co_return std::unexpected(std::error_code(write_ec));
  co_return written;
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

asio::awaitable<std::expected<void, std::error_code>> write_continue(Connection& connection) {
  std::string_view data = "HTTP/1.1 100 Continue\r\n\r\n";
  const std::uint64_t before = connection.reply_bytes;
  auto written = co_await write_all(connection, data);
  connection.reply_bytes = before;
  co_return written;
}

}  // namespace drive_core
