#pragma once
// The request trace: while LEXORIA_DRIVE_TRACE is set (to anything, the empty
// value included) the server prints one line per request, per reply and per
// failed request to standard error. The variable is read at every use so the
// trace can be switched on in a running process.
//
// Only the Depth, Range, Content-Length and Destination lines of a request
// are traced; credentials and every other header stay out of the trace.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/drive-core/src/result.h"

namespace drive_core {

bool trace_enabled();

// "[drive] <request line> <trace headers joined by " | ">"
std::string request_trace_line(std::string_view head);
// "[drive]   -> <status> <reason> <extra headers> <body preview>"
std::string response_trace_line(std::uint16_t status, std::string_view reason,
                                std::string_view extra_headers,
                                std::string_view body);
// "[drive]   !! <error with its whole chain>"
std::string error_trace_line(const Erro& error);

void webdav_trace_request(std::string_view head);
void webdav_trace_response(std::uint16_t status, std::string_view reason,
                           std::string_view extra_headers,
                           std::string_view body);
void webdav_trace_error(const Erro& error);

bool is_trace_header(std::string_view line);
std::vector<std::string_view> trace_headers(std::string_view head);

}  // namespace drive_core
