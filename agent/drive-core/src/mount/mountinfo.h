#pragma once
// Reading /proc/self/mountinfo: which mount sits on a folder, told without
// touching the folder itself (a hung FUSE mount would block any lookup).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace drive_core {

// One line of /proc/self/mountinfo, the fields that matter here.
struct MountEntry {
  std::string id;  // unique per mount while it lasts
  std::filesystem::path mount_point;
  std::string fs_type;  // "fuse.rclone"
  std::string source;
};
std::vector<MountEntry> parse_mountinfo(std::string_view text);

// The folder as mountinfo names it: the parent resolved (links and all), the
// last component as given.
std::filesystem::path mountinfo_path(const std::filesystem::path& folder);

// The mount on top at `folder`, as the mountinfo file lists it.
std::optional<MountEntry> mount_entry_at(const std::filesystem::path& mountinfo,
                                         const std::filesystem::path& folder);

}  // namespace drive_core
