#pragma once
// Every reply of the server but the file bodies of GET goes out through
// `webdav_write_response`: status line, the caller's extra header lines,
// Content-Length (unless the caller gave its own) and "Connection: close".
// No Date, Server or other header is ever added.

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "agent/drive-core/src/result.h"
#include "agent/drive-core/src/webdav/connection.h"

namespace drive_core {

// The reply head as the writer sends it. `extra_headers` holds header lines
// joined by CRLF, without a CRLF after the last; empty means none.
std::string response_head(std::uint16_t status, std::string_view reason,
                          std::string_view extra_headers,
                          std::uint64_t body_length);

// Writes one complete reply (head, then body) and traces it when the trace is
// on. Neither flushes, shuts down nor closes the connection.
asio::awaitable<Result<void>> webdav_write_response(
    Connection& connection, std::uint16_t status, std::string_view reason,
    std::string_view extra_headers, std::string_view body);

// A text/plain UTF-8 reply.
asio::awaitable<Result<void>> webdav_text_reply(Connection& connection,
                                                std::uint16_t status,
                                                std::string_view reason,
                                                std::string_view text);

// 503 for writes while offline (with Retry-After, without Content-Type).
asio::awaitable<Result<void>> webdav_offline_read_only(Connection& connection);

// 403 for items the service marks read-only.
asio::awaitable<Result<void>> webdav_forbidden_read_only(
    Connection& connection);

}  // namespace drive_core
