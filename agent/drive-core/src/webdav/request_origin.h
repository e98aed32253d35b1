#pragma once
// Whether a request comes from a client on this computer speaking to this
// server by its loopback name, rather than from a web page.
//
// Listening on 127.0.0.1 keeps other computers out, but not a page in the
// user's browser: through DNS rebinding a page can make the browser send
// requests to the loopback port under the page's own host name, and with the
// mount id (it appears in copied paths and links) it would read and write the
// Drive. Such requests carry the page's host in Host, and browsers add Origin
// to the requests a script makes; WebDAV clients send neither.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace drive_core {

// None when the request may be served: its Host, when present, names this
// server as 127.0.0.1, localhost or [::1] with `port` (the port may be left
// out when it is 80, the default), and it carries no Origin header.
// Otherwise the reason, for the log.
std::optional<std::string> foreign_request(std::string_view head, std::uint16_t port);

}  // namespace drive_core
