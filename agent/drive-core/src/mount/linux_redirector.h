#pragma once
// The Linux side of the redirector: an rclone FUSE mount of the mount URL,
// which any user may make. rclone runs as a child that this object
// supervises; "mapped" is read from /proc/self/mountinfo; unmounting is
// "fusermount3 -u", lazy when the mount does not let go. The redirector
// limits and their elevation have no counterpart here.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/drive-core/src/config/known_folders.h"
#include "agent/drive-core/src/mount/command_runner.h"
#include "agent/drive-core/src/mount/redirector.h"

namespace drive_core {

// The folder a mount point names on Linux: "J:" is ~/Lexoria Drive, another
// letter X: ~/Lexoria Drive X (blanks and a trailing "\" tolerated, the
// letter taken in upper case), an absolute path stands as it is. Anything
// else is refused.
Result<std::filesystem::path> linux_mount_folder(std::string_view mount_point,
                                                 const KnownFolders& folders = system_known_folders());

// One line of /proc/self/mountinfo, the fields that matter here.
struct MountEntry {
  std::string id;  // unique per mount while it lasts
  std::filesystem::path mount_point;
  std::string fs_type;  // "fuse.rclone"
  std::string source;
};
std::vector<MountEntry> parse_mountinfo(std::string_view text);

// The mount's source as mountinfo shows it: the mount URL with the per-mount
// id elided, since mountinfo is readable by every user.
std::string rclone_device_name(std::string_view url);

struct RcloneMountOptions {
  std::filesystem::path cache_dir;  // the VFS cache, under the Drive folder
  // Every change refused by rclone itself, with "Read-only file system".
  bool read_only = false;
};
// The rclone command line. The URL itself goes in the environment
// (RCLONE_WEBDAV_URL), out of the process list.
std::vector<std::string> rclone_mount_argv(std::string_view url,
                                           const std::filesystem::path& folder,
                                           const RcloneMountOptions& options);

struct LinuxRedirectorOptions {
  // The Drive folder: holds the rclone cache.
  std::filesystem::path drive_folder;
  const KnownFolders* folders = &system_known_folders();
  std::filesystem::path mountinfo = "/proc/self/mountinfo";
  // How long rclone may take to show the mount.
  std::chrono::milliseconds mount_wait{20'000};
  // Each fusermount3 call, and the wait for rclone to end after it.
  std::chrono::milliseconds unmount_step{2'000};
  // Where rclone and fusermount3 are looked for; $PATH when empty.
  std::string search_path;
};

class LinuxRedirector final : public Redirector {
 public:
  LinuxRedirector(CommandRunner& runner, LinuxRedirectorOptions options);
  // Unmounts (lazily) what is still mounted and ends the children.
  ~LinuxRedirector() override;

  bool drive_is_mapped(const std::string& mount_point) override;
  std::optional<std::string> mapped_remote(const std::string& mount_point) override;
  bool is_own_remote(const std::string& remote, std::uint16_t port) const override;
  Result<void> unmount_drive(const std::string& mount_point) override;
  Result<void> forget_credential() override;
  Result<void> prepare_mount_point(const std::string& mount_point) override;
  Result<void> attach_drive(const std::string& url, const std::string& mount_point) override;
  // rclone cannot change its mode while it runs: the mount is made again in
  // the other mode, on the same URL, and every later attachment takes it.
  Result<void> set_read_only(const std::string& mount_point, bool read_only) override;

  // The pid of the rclone child serving the mount point, while there is one.
  std::optional<pid_t> child_pid(const std::string& mount_point);

  struct Child;

 private:
  std::optional<MountEntry> entry_at(const std::filesystem::path& folder) const;
  // The tool's path, or an error naming the package that brings it.
  Result<std::filesystem::path> find_tool(std::string_view program) const;
  Result<void> unmount_folder(const std::filesystem::path& folder);
  void end_child(const std::filesystem::path& folder);

  CommandRunner& runner_;
  LinuxRedirectorOptions options_;
  std::mutex mutex_;
  std::map<std::filesystem::path, std::unique_ptr<Child>> children_;  // guarded by mutex_
  std::atomic<bool> read_only_{false};
};

}  // namespace drive_core
