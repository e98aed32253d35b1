#include "agent/drive-core/src/webdav/connection.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace drive_core {

asio::awaitable<IoResult> TcpConnection::read_some(std::span<char> buffer) {
  auto [ec, n] = co_await socket_.async_read_some(
      asio::buffer(buffer.data(), buffer.size()),
      asio::as_tuple(asio::use_awaitable));
  if (ec == asio::error::eof) co_return std::size_t{0};
  if (ec) co_return std::unexpected(ec);
  co_return n;
}

asio::awaitable<IoResult> TcpConnection::write_some(
    std::span<const char> data) {
  auto [ec, n] = co_await socket_.async_write_some(
      asio::buffer(data.data(), data.size()),
      asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected(ec);
  co_return n;
}

asio::awaitable<std::expected<void, std::error_code>> write_all(
    Connection& connection, std::string_view data) {
  while (!data.empty()) {
    auto written = co_await connection.write_some(data);
    if (!written) co_return std::unexpected(written.error());
    if (*written == 0) co_return std::unexpected(write_zero_error());
    data.remove_prefix(*written);
  }
  co_return std::expected<void, std::error_code>{};
}

}  // namespace drive_core
