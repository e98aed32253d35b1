#pragma once
// The Linux side of the redirector: an rclone FUSE mount of the mount URL,
// which any user may make. rclone runs as a supervised child (see
// rclone_child.h); "mapped" is read from /proc/self/mountinfo; unmounting is
// "fusermount3 -u", lazy when the mount does not let go, once rclone has
// finished the uploads it holds (rclone leaves at the detach, uploads or not). One Drive per user: every step that
// changes a mount first takes the user's lock (see user_lock.h). The
// redirector limits and their elevation have no counterpart here.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/drive-core/src/config/known_folders.h"
#include "agent/drive-core/src/mount/command_runner.h"
#include "agent/drive-core/src/mount/mount_log.h"
#include "agent/drive-core/src/mount/mountinfo.h"
#include "agent/drive-core/src/mount/rclone_command.h"
#include "agent/drive-core/src/mount/write_cache.h"
#include "agent/drive-core/src/mount/redirector.h"
#include "agent/drive-core/src/mount/user_lock.h"

namespace drive_core {

// The folder a mount point names on Linux: "J:" is ~/Lexoria Drive, another
// letter X: ~/Lexoria Drive X (blanks and a trailing "\" tolerated, the
// letter taken in upper case), an absolute path stands as it is. Anything
// else is refused.
Result<std::filesystem::path> linux_mount_folder(std::string_view mount_point,
                                                 const KnownFolders& folders = system_known_folders());

struct LinuxRedirectorOptions {
  // The Drive folder: holds the user's lock, and the write cache when none
  // is set for the account.
  std::filesystem::path drive_folder;
  const KnownFolders* folders = &system_known_folders();
  std::filesystem::path mountinfo = "/proc/self/mountinfo";
  // How long rclone may take to show the mount.
  std::chrono::milliseconds mount_wait{20'000};
  // Each fusermount3 call.
  std::chrono::milliseconds unmount_step{2'000};
  // How long an unmount lets rclone finish the uploads it holds before the
  // mount is detached. What is left after it stays in the write cache and
  // goes up at the next mount of the account. Most of the exit's 10 s: the
  // steps after it take moments unless something hangs.
  std::chrono::milliseconds upload_wait{8'000};
  // The health check's stat of the mounted folder.
  std::chrono::milliseconds stat_wait{2'000};
  // Where rclone and fusermount3 are looked for; $PATH when empty.
  std::string search_path;
  // Where kept files and lost mounts are written; none when null.
  MountLog* log = nullptr;
};

class LinuxRedirector final : public Redirector {
 public:
  LinuxRedirector(CommandRunner& runner, LinuxRedirectorOptions options);
  // Unmounts what is still mounted (waiting for its uploads) and ends the
  // children.
  ~LinuxRedirector() override;

  bool drive_is_mapped(const std::string& mount_point) override;
  std::optional<std::string> mapped_remote(const std::string& mount_point) override;
  bool is_own_remote(const std::string& remote, std::uint16_t port) const override;
  Result<void> unmount_drive(const std::string& mount_point) override;
  Result<void> forget_credential() override;
  Result<void> prepare_mount_point(const std::string& mount_point) override;
  Result<void> attach_drive(const std::string& url, const std::string& mount_point) override;
  bool mount_is_alive(const std::string& mount_point) override;
  void set_write_cache(const std::filesystem::path& folder) override;
  void set_events(RedirectorEvents events) override;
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
  Result<void> unmount_folder(const std::filesystem::path& folder, bool let_uploads_finish = true);
  // Waits briefly for the child at `folder` to end, then kills it; reports
  // what it could not upload.
  void finish_child(const std::filesystem::path& folder);
  // The user's lock goes once no mount of ours is left.
  void release_lock_if_idle();
  void report_kept(const std::string& mount_point, const std::vector<std::string>& files,
                   const std::set<std::string>& told);
  // Sends what an earlier rclone left unaccounted for, once the mount is up.
  void send_set_aside_saves(const std::filesystem::path& cache_dir,
                            const std::filesystem::path& folder, const std::string& mount_point,
                            const RedirectorEvents& events);
  void write_log(std::string_view line);

  CommandRunner& runner_;
  LinuxRedirectorOptions options_;
  UserLock lock_;
  std::mutex mutex_;
  std::map<std::filesystem::path, std::unique_ptr<Child>> children_;  // guarded by mutex_
  std::filesystem::path write_cache_;                                 // guarded by mutex_
  RedirectorEvents events_;                                           // guarded by mutex_
  std::atomic<bool> read_only_{false};
};

}  // namespace drive_core
