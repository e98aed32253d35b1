/*
 * Turns a status, extra header lines and a body into one HTTP/1.1 reply and writes it to the
 * connection. The text and read-only replies only fill in fixed values and end in
 * webdav_write_response, which traces the reply, builds the head with response_head and reports a
 * failed write as an error.
 */
#include "agent/drive-core/src/webdav/response_writer.h"

#include <fmt/format.h>

#include "agent/drive-core/src/webdav/text_bits.h"
#include "agent/drive-core/src/webdav/trace.h"

namespace drive_core {

namespace {

// Largest body copied behind the head: 16,384 bytes still share its write, 16,385 go out in a
// second one.
constexpr std::size_t kJoinedBody = 16 * 1024;

bool has_own_length(std::string_view extra_headers) {
  constexpr std::string_view kName = "content-length:";
  for (std::size_t start = 0; start <= extra_headers.size();) {
    std::size_t end = extra_headers.find("\r\n", start);
    // On the last line `end` is npos, and substr cuts the oversized count down to the rest of the
    // text.
    std::string_view line = extra_headers.substr(start, end - start);
    if (line.size() >= kName.size() &&
        text::iequals_ascii(line.substr(0, kName.size()), kName)) {
      return true;
    }
    if (end == std::string_view::npos) break;
    start = end + 2;
  }
  return false;
}

}  // namespace

std::string response_head(std::uint16_t status, std::string_view reason,
                          std::string_view extra_headers,
                          std::uint64_t body_length) {
  std::string head = fmt::format("HTTP/1.1 {} {}\r\n", status, reason);
  // With no extra lines the CRLF must be left out too, since an empty line here would end the head
  // early.
  if (!extra_headers.empty()) {
    head.append(extra_headers);
    head.append("\r\n");
  }
  if (!has_own_length(extra_headers)) {
    head.append(fmt::format("Content-Length: {}\r\n", body_length));
  }
  head.append("Connection: close\r\n\r\n");
  return head;
}

// The views are used after the coroutine suspends, so the caller must keep their text alive until
// the reply is finished.
asio::awaitable<Result<void>> webdav_write_response(
    Connection& connection, std::uint16_t status, std::string_view reason,
    std::string_view extra_headers, std::string_view body) {
  // Traced before writing so a reply whose write fails still shows up.
  webdav_trace_response(status, reason, extra_headers, body);
  std::string head =
      response_head(status, reason, extra_headers, body.size());
  // A small body goes out with its head in one write.
  if (!body.empty() && body.size() <= kJoinedBody) head.append(body);
  auto written = co_await write_all(connection, head);
  if (written && body.size() > kJoinedBody) written = co_await write_all(connection, body);
  if (!written) {
    co_return std::unexpected(
        Erro(fmt::format("write response: {}", written.error().message())));
  }
  co_return Result<void>{};
}

asio::awaitable<Result<void>> webdav_text_reply(Connection& connection,
                                                std::uint16_t status,
                                                std::string_view reason,
                                                std::string_view text) {
  co_return co_await webdav_write_response(
      connection, status, reason, "Content-Type: text/plain; charset=utf-8",
      text);
}

asio::awaitable<Result<void>> webdav_offline_read_only(Connection& connection) {
  co_return co_await webdav_write_response(
      connection, 503, "Service Unavailable", "Retry-After: 10",
      "Offline copies are read-only. Reconnect before changing files.");
}

asio::awaitable<Result<void>> webdav_forbidden_read_only(
    Connection& connection) {
  // Content-Length counts bytes: in UTF-8 the two accented letters take 2 each, so these 34
  // characters are 36 bytes.
  co_return co_await webdav_text_reply(connection, 403, "Forbidden",
                                       "Este item é só leitura no Lexoria.");
}

}  // namespace drive_core
