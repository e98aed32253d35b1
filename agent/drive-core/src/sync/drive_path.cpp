/*
 * Drive paths are checked and taken apart here as plain text, without touching the disk or the
 * service. The folder check strips trailing slashes and leaves the rest to the node check, and the
 * child test builds on the same trimming and on the parent lookup. The views handed back point
 * into the caller's text, so they must not outlive it.
 */
#include "agent/drive-core/src/sync/drive_path.h"

#include <fmt/format.h>

namespace drive_core {

Result<void> validate_node_path(std::string_view path) {
  if (path.empty()) return base::falha("invalid drive path: empty");
  if (path.front() == '/') return base::falha(fmt::format("invalid drive path: {}", path));
  if (path.find('\\') != std::string_view::npos || path.find('\0') != std::string_view::npos) {
    return base::falha(fmt::format("invalid drive path: {}", path));
  }
  std::size_t start = 0;
  for (;;) {
    const auto slash = path.find('/', start);
    const auto segment = path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
    // An empty segment covers doubled and trailing slashes alike: "a//b" fails on its second
    // segment, "a/" on the one after its last slash.
    if (segment.empty() || segment == "." || segment == "..") {
      return base::falha(fmt::format("invalid drive path: {}", path));
    }
    if (slash == std::string_view::npos) return {};
    start = slash + 1;
  }
}

std::string_view trim_trailing_slash(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return path;
}

Result<void> validate_folder_path(std::string_view path) {
  if (path.empty()) return {};
  const auto trimmed = trim_trailing_slash(path);
  // Only the empty text means the root; "/" or "//" trims to nothing and is refused.
  if (trimmed.empty()) return base::falha(fmt::format("invalid drive path: {}", path));
  return validate_node_path(trimmed);
}

std::string_view parent_of(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

bool is_direct_child(std::string_view folder, std::string_view child) {
  folder = trim_trailing_slash(folder);
  if (child.empty() || child.back() == '/') return false;
  return parent_of(child) == folder && child != folder;
}

bool is_within(std::string_view ancestor, std::string_view path) {
  if (ancestor.empty()) return true;
  // The slash test keeps "P" from claiming "Pq/x", and the size test before it keeps the index in
  // range.
  return path == ancestor ||
         (path.size() > ancestor.size() && path.starts_with(ancestor) && path[ancestor.size()] == '/');
}

}  // namespace drive_core
