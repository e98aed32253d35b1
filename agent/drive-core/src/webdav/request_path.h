#pragma once
// Mapping between request targets and drive paths. This is the server's only
// path barrier: a target outside the mount's root prefix, or one that could
// climb out of it, maps to no drive path at all.
//
// A drive path has no leading "/", the root is the empty text, and a path
// mapped from a target keeps the target's trailing "/".

#include <optional>
#include <string>
#include <string_view>

namespace drive_core {

// "/drive/<mount id>/Lexoria"
std::string webdav_root_prefix(std::string_view mount_id);

// Maps an origin-form target or an absolute URL to a drive path.
std::optional<std::string> request_path(std::string_view target,
                                        std::string_view root_prefix);

// `request_path` of a Destination header; none when the header is absent.
std::optional<std::string> destination_path(
    const std::optional<std::string>& destination,
    std::string_view root_prefix);

// True for targets naming a folder above the root prefix ("/", "/drive", ...).
bool prefix_ancestor(std::string_view target, std::string_view root_prefix);

std::string parent_path(std::string_view path);
std::string leaf_name(std::string_view path);

// The href of a drive path: the prefix, "/", each segment percent-encoded.
std::string path_href(std::string_view path, std::string_view root_prefix);
// The same, appended to `out`. It holds nothing XML would need to escape.
void append_path_href(std::string& out, std::string_view path, std::string_view root_prefix);

// A drive path without one trailing "/": "Docs/" and "Docs" name one item, so
// handlers, guards and lock keys use this form.
std::string_view without_trailing_slash(std::string_view path);

}  // namespace drive_core
