#pragma once
// Checks on Drive paths where they enter the engine: from a caller and from
// the service's replies. A path the service sends is trusted for nothing: a
// node that claims to be a folder's child must really be one, and segments
// such as ".." must never reach the cache or the offline walk.

#include <string>
#include <string_view>

#include "agent/drive-core/src/result.h"

namespace drive_core {

// A node path from the service: not empty, no leading "/", and no empty, "."
// or ".." segment, no "\" and no NUL.
Result<void> validate_node_path(std::string_view path);

// A folder path from a caller: the empty root, or a node path; trailing "/"
// (kept by the WebDAV mapping) is accepted.
Result<void> validate_folder_path(std::string_view path);

// The path without its trailing "/".
std::string_view trim_trailing_slash(std::string_view path);

// The folder holding `path`: the text before its last "/", or the root.
std::string_view parent_of(std::string_view path);

// Whether `child` is a direct child of `folder` (trailing "/" of the folder
// ignored).
bool is_direct_child(std::string_view folder, std::string_view child);

// Whether `path` is `ancestor` or lies below it.
bool is_within(std::string_view ancestor, std::string_view path);

}  // namespace drive_core
