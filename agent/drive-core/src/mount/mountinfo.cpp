/*
 * Finds the mount on a folder from the text of a mountinfo file. mount_entry_at reads the file
 * whole, has parse_mountinfo split it into entries, and compares each mount point with the folder
 * as mountinfo_path spells it. The folder's own last component is not looked up, only its parent.
 */
#include "agent/drive-core/src/mount/mountinfo.h"

#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

namespace drive_core {

namespace fs = std::filesystem;

namespace {

// "\040" and the other octal escapes of mountinfo fields.
std::string unescape_mountinfo(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    // A backslash without three octal digits after it is kept as it is. "\040" gives 0*64 + 4*8 +
    // 0 = 32, a blank.
    if (field[i] == '\\' && i + 3 < field.size()) {
      auto octal = field.substr(i + 1, 3);
      if (octal.size() == 3 && octal.find_first_not_of("01234567") == std::string_view::npos) {
        out += static_cast<char>((octal[0] - '0') * 64 + (octal[1] - '0') * 8 + (octal[2] - '0'));
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

}  // namespace

std::vector<MountEntry> parse_mountinfo(std::string_view text) {
  std::vector<MountEntry> entries;
  std::istringstream lines{std::string(text)};
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::vector<std::string> parts;
    for (std::string part; fields >> part;) parts.push_back(part);
    // id parent dev root mount-point options [optional...] - type source super
    std::size_t dash = 6;
    while (dash < parts.size() && parts[dash] != "-") ++dash;
    // In "36 35 98:0 / /mnt rw - ext4 /dev/sda rw" the dash is part 6, so the type is part 7 and
    // the source part 8; a line without both is skipped.
    if (parts.size() < 5 || dash + 2 >= parts.size()) continue;
    entries.push_back({parts[0], unescape_mountinfo(parts[4]), parts[dash + 1],
                       unescape_mountinfo(parts[dash + 2])});
  }
  return entries;
}

fs::path mountinfo_path(const fs::path& folder) {
  fs::path normal = folder.lexically_normal();
  // "/a/b/" has an empty last component; its parent_path is "/a/b", whose filename is then "b".
  if (normal.has_filename() == false) normal = normal.parent_path();
  std::error_code ec;
  fs::path parent = fs::canonical(normal.parent_path(), ec);
  return ec ? normal : parent / normal.filename();
}

std::optional<MountEntry> mount_entry_at(const fs::path& mountinfo, const fs::path& folder) {
  std::ifstream in(mountinfo);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), {});
  fs::path wanted = mountinfo_path(folder);
  std::optional<MountEntry> found;
  for (auto& entry : parse_mountinfo(text)) {
    if (entry.mount_point == wanted) found = std::move(entry);  // the last one is on top
  }
  return found;
}

}  // namespace drive_core
