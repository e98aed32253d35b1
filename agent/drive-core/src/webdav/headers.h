#pragma once
// Lookups in a request's header block, shared by the reader, the dispatcher
// and the method handlers. The head is the request line, the header lines and
// the empty line exactly as received.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace drive_core {

// "+"? decimal digits fitting in 64 bits (leading zeros never overflow);
// none for anything else. Content-Length and byte ranges read numbers so.
std::optional<std::uint64_t> parse_decimal(std::string_view v);

// The method and target of a request line, "GET" and "/" when missing.
// Words are separated by runs of SP only, as HTTP/1.1 has it: any other byte,
// a no-break space or a tab included, belongs to the word it stands in.
struct RequestLine {
  std::string_view method;
  std::string_view target;
};
RequestLine split_request_line(std::string_view head);

// Value of the first header line named `name` (ASCII case ignored), trimmed of
// white space; the search starts after the request line and stops at the
// first empty line. A line with a blank before its colon does not match.
std::optional<std::string> header_value(std::string_view head,
                                        std::string_view name);

// Content-Length as an unsigned 64-bit decimal ("+" allowed in front); none
// when missing, empty, negative, not all digits, or too large.
std::optional<std::uint64_t> content_length(std::string_view head);

// The Depth a PROPFIND asked for: the header's value, "1" when absent.
std::string depth_header(std::string_view head);

// True when Overwrite is exactly "F" or "f".
bool overwrite_forbidden(std::string_view head);

// An entity tag from the service is refused (none) when it holds a control
// character, so it can never break a header line or an XML document.
std::optional<std::string> safe_etag(const std::optional<std::string>& etag);

// "ETag: \"<tag>\"", or none without a usable entity tag.
std::optional<std::string> etag_header(const std::optional<std::string>& etag);

}  // namespace drive_core
