/*
 * Turns request targets into drive paths and drive paths back into hrefs. `request_path` cuts the
 * query, decodes the escapes, checks the prefix and then inspects what is left; that order
 * matters, because the checks must see the same text that becomes the path. `append_path_href`
 * does the reverse, and the remaining functions split or trim paths as plain text.
 */
#include "agent/drive-core/src/webdav/request_path.h"

#include <fmt/format.h>

#include "agent/drive-core/src/webdav/whatwg_path.h"
#include "base/codificacao.h"
#include "base/texto.h"

namespace drive_core {

namespace {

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
    // The cut comes before decoding, so an escaped "?" stays part of the name: "/a%3Fb" gives
    // "a?b".
    path = std::string(cut_query_fragment(target));
  }

  // Decoding comes before all the checks below, so "a%2F..%2Fb" is seen as "a/../b" and refused.
  std::string decoded = base::percent_decodificar(path);
  if (!base::utf8_valido(decoded)) return std::nullopt;

  std::string_view prefix = strip_trailing_slashes(root_prefix);
  std::string_view d = decoded;
  std::string_view rest;
  // The prefix with or without one slash is the root. Anything longer must have "/" right after
  // the prefix, which keeps "LexoriaX" out.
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
  // Dot segments are refused rather than resolved. Empty pieces pass, and leading slashes are
  // dropped afterwards, so "//Docs" below the prefix ends as "Docs". For the last piece the count
  // is oversized and substr stops at the end.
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

// Compares the target undecoded and with case, so "/%64rive" and "/Drive" are not ancestors.
bool prefix_ancestor(std::string_view target, std::string_view root_prefix) {
  std::string_view t = strip_trailing_slashes(cut_query_fragment(target));
  if (t.empty()) return true;
  std::string_view prefix = strip_trailing_slashes(root_prefix);
  if (t == prefix) return false;
  // The size test guards the index after it. The "/" test demands a whole segment: "/drive"
  // qualifies, "/dr" does not.
  return prefix.size() > t.size() && prefix.starts_with(t) &&
         prefix[t.size()] == '/';
}

std::string parent_path(std::string_view path) {
  std::size_t slash = path.rfind('/');
  // A trailing slash counts as a separator, so "a/" has the parent "a" and an empty leaf name.
  if (slash == std::string_view::npos || slash == 0) return {};
  return std::string(path.substr(0, slash));
}

std::string leaf_name(std::string_view path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::string(path);
  return std::string(path.substr(slash + 1));
}

void append_path_href(std::string& out, std::string_view path, std::string_view root_prefix) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += strip_trailing_slashes(root_prefix);
  out.push_back('/');
  // Works on unsigned bytes so that the shift below yields 0 to 15 for UTF-8 bytes too: 0xC3
  // becomes "%C3".
  for (unsigned char c : path) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
                            c == '~';
    if (unreserved || c == '/') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
}

std::string path_href(std::string_view path, std::string_view root_prefix) {
  std::string href;
  // Room for half as many bytes again is only an estimate; a path that needs more escapes makes
  // the string grow.
  href.reserve(root_prefix.size() + 1 + path.size() * 3 / 2);
  append_path_href(href, path, root_prefix);
  return href;
}

std::string_view without_trailing_slash(std::string_view path) {
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return path;
}

}  // namespace drive_core
