#pragma once
// The part of the WHATWG URL Standard the server needs: does a text parse as
// an absolute URL without a base, and if so, what is its serialised path.
// Hosts are validated (a URL with a bad host does not parse) but not kept.

#include <optional>
#include <string>
#include <string_view>

namespace drive_core {

// The URL's path as `URL.pathname` serialises it (dot segments resolved,
// characters outside the path set percent-encoded, "/" for an empty path of
// a special URL), or none when `input` is not an absolute URL.
std::optional<std::string> absolute_url_path(std::string_view input);

}  // namespace drive_core
