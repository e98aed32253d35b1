/*
 * Judges a request by its head alone and puts the reason for a refusal into words. Any Origin
 * header refuses at once; otherwise a Host that is present must pass `loopback_host`. The client
 * chooses both values, so they go through `loggable` before entering the reason.
 */
#include "agent/drive-core/src/webdav/request_origin.h"

#include <fmt/format.h>

#include "agent/drive-core/src/webdav/headers.h"
#include "agent/drive-core/src/webdav/text_bits.h"

namespace drive_core {

namespace {

// A header value as a log line may show it: printable ASCII, at most 120
// characters, the rest escaped or cut.
std::string loggable(std::string_view value) {
  std::string out;
  for (unsigned char c : value.substr(0, 120)) {
    // Quotes and backslashes are escaped too (a quote becomes \x22), so a value cannot end its own
    // quoting or imitate an escape.
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') out.push_back(static_cast<char>(c));
    else out += fmt::format("\\x{:02x}", c);
  }
  if (value.size() > 120) out += "...";
  return "\"" + out + "\"";
}

bool loopback_host(std::string_view host, std::uint16_t port) {
  std::string_view name = host;
  std::string_view port_text;
  // A colon followed by "]" belongs to an IPv6 address: "[::1]" stays whole, while "[::1]:17818"
  // splits into "[::1]" and "17818".
  if (std::size_t colon = host.rfind(':');
      colon != std::string_view::npos && host.find(']', colon) == std::string_view::npos) {
    name = host.substr(0, colon);
    port_text = host.substr(colon + 1);
    if (port_text.empty()) return false;
  }
  if (port_text.empty()) {
    if (port != 80) return false;
  } else {
    auto given = parse_decimal(port_text);
    if (!given || port_text.front() == '+' || *given != port) return false;
  }
  return name == "127.0.0.1" || name == "[::1]" || text::iequals_ascii(name, "localhost");
}

}  // namespace

std::optional<std::string> foreign_request(std::string_view head, std::uint16_t port) {
  if (auto origin = header_value(head, "Origin")) {
    return fmt::format("a request carrying Origin {}", loggable(*origin));
  }
  auto host = header_value(head, "Host");
  if (host && !loopback_host(*host, port)) {
    return fmt::format("a request for Host {}", loggable(*host));
  }
  return std::nullopt;
}

}  // namespace drive_core
