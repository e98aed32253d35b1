#include "agent/drive-core/src/webdav/request_path.h"

#include <fmt/format.h>

#include "agent/drive-core/src/webdav/text_bits.h"
#include "agent/drive-core/src/webdav/whatwg_path.h"

namespace drive_core {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XX" becomes its byte; a "%" without two hex digits stays as it is.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 +
                                      hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
         (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
         c == '~';
}

void percent_encode_into(std::string& out, std::string_view piece) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : piece) {
    if (unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
}

std::string_view strip_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

std::string_view cut_query_fragment(std::string_view s) {
  return s.substr(0, s.find_first_of("?#"));
}

}  // namespace

std::string webdav_root_prefix(std::string_view mount_id) {
  return fmt::format("/drive/{}/{}", mount_id, "Lexoria");
}

std::optional<std::string> request_path(std::string_view target,
                                        std::string_view root_prefix) {
  std::string path;
  if (auto url_path = absolute_url_path(target)) {
    path = std::move(*url_path);
  } else {
    path = std::string(cut_query_fragment(target));
  }

  std::string decoded = percent_decode(path);
  if (!text::utf8_valid(decoded)) return std::nullopt;

  std::string_view prefix = strip_trailing_slashes(root_prefix);
  std::string_view d = decoded;
  std::string_view rest;
  if (d == prefix || (d.size() == prefix.size() + 1 &&
                      d.starts_with(prefix) && d.back() == '/')) {
    rest = {};
  } else if (d.size() > prefix.size() && d.starts_with(prefix) &&
             d[prefix.size()] == '/') {
    rest = d.substr(prefix.size() + 1);
  } else {
    return std::nullopt;
  }

  if (rest.find('\\') != std::string_view::npos ||
      rest.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  for (std::size_t start = 0;;) {
    std::size_t slash = rest.find('/', start);
    std::string_view piece = rest.substr(start, slash - start);
    if (piece == "." || piece == "..") return std::nullopt;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  return std::string(rest);
}

std::optional<std::string> destination_path(
    const std::optional<std::string>& destination,
    std::string_view root_prefix) {
  if (!destination) return std::nullopt;
  return request_path(*destination, root_prefix);
}

bool prefix_ancestor(std::string_view target, std::string_view root_prefix) {
  std::string_view t = strip_trailing_slashes(cut_query_fragment(target));
  if (t.empty()) return true;
  std::string_view prefix = strip_trailing_slashes(root_prefix);
  if (t == prefix) return false;
  return prefix.size() > t.size() && prefix.starts_with(t) &&
         prefix[t.size()] == '/';
}

std::string parent_path(std::string_view path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos || slash == 0) return {};
  return std::string(path.substr(0, slash));
}

std::string leaf_name(std::string_view path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::string(path);
  return std::string(path.substr(slash + 1));
}

std::string path_href(std::string_view path, std::string_view root_prefix) {
  std::string href(strip_trailing_slashes(root_prefix));
  href.push_back('/');
  if (path.empty()) return href;
  for (std::size_t start = 0;;) {
    std::size_t slash = path.find('/', start);
    percent_encode_into(href, path.substr(start, slash - start));
    if (slash == std::string_view::npos) break;
    href.push_back('/');
    start = slash + 1;
  }
  return href;
}

std::string_view without_trailing_slash(std::string_view path) {
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return path;
}

}  // namespace drive_core
