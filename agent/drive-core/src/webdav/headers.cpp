/*
 * Reads the request line and named headers out of a raw head held as one string. header_value
 * walks the head line by line, and content_length, depth_header and overwrite_forbidden build on
 * it; split_request_line handles the first line alone. The two entity tag functions go the other
 * way and prepare a tag for a response.
 */
#include "agent/drive-core/src/webdav/headers.h"

#include "agent/drive-core/src/webdav/text_bits.h"
#include "base/texto.h"

namespace drive_core {

std::optional<std::string> header_value(std::string_view head,
                                        std::string_view name) {
  bool first = true;
  while (!head.empty()) {
    // A last line without a newline gives npos: substr then takes all that is left and head
    // becomes empty, which ends the loop.
    std::size_t nl = head.find('\n');
    std::string_view line = head.substr(0, nl);
    head = nl == std::string_view::npos ? std::string_view{}
                                        : head.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (first) {  // the request line
      first = false;
      continue;
    }
    if (line.empty()) break;
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (text::iequals_ascii(line.substr(0, colon), name)) {
      return std::string(base::aparar(line.substr(colon + 1)));
    }
  }
  return std::nullopt;
}

RequestLine split_request_line(std::string_view head) {
  std::string_view line = head.substr(0, head.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  std::string_view words[2];
  std::size_t count = 0;
  for (std::size_t i = 0; i < line.size() && count < 2;) {
    if (line[i] == ' ') {
      ++i;
      continue;
    }
    std::size_t end = line.find(' ', i);
    if (end == std::string_view::npos) end = line.size();
    words[count++] = line.substr(i, end - i);
    i = end;
  }
  // Found words are views into head, so head must outlive the result; the defaults are literals
  // and live forever.
  return {count >= 1 ? words[0] : std::string_view("GET"),
          count >= 2 ? words[1] : std::string_view("/")};
}

std::optional<std::uint64_t> parse_decimal(std::string_view v) {
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, as n * 10 + digit would wrap. With n = 1844674407370955161, digit
    // 5 gives exactly UINT64_MAX and passes, while digit 6 lowers the limit to 1844674407370955160
    // and is refused.
    if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

std::optional<std::uint64_t> content_length(std::string_view head) {
  auto value = header_value(head, "Content-Length");
  if (!value) return std::nullopt;
  return parse_decimal(*value);
}

std::string depth_header(std::string_view head) {
  return header_value(head, "Depth").value_or("1");
}

bool overwrite_forbidden(std::string_view head) {
  auto value = header_value(head, "Overwrite");
  return value && (*value == "F" || *value == "f");
}

std::optional<std::string> safe_etag(const std::optional<std::string>& etag) {
  if (!etag) return std::nullopt;
  // Read as unsigned, since with a signed char each UTF-8 byte from 0x80 up would be negative and
  // count as below 0x20.
  for (unsigned char c : *etag) {
    if (c < 0x20 || c == 0x7F) return std::nullopt;
  }
  return etag;
}

std::optional<std::string> etag_header(const std::optional<std::string>& etag) {
  auto tag = safe_etag(etag);
  if (!tag) return std::nullopt;
  return "ETag: \"" + *tag + "\"";
}

}  // namespace drive_core
