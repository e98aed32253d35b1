#pragma once
// The redirector: what maps a loopback WebDAV URL to a mount point. On
// Windows it is the WebDAV redirector driven by "net use" and friends; on
// Linux an rclone FUSE mount supervised by the agent. Every operation blocks
// its caller until its child processes have ended.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "agent/drive-core/src/result.h"

namespace drive_core {

// What the mount layer reports on its own, outside any call. Called from the
// layer's threads; the application turns them into notifications and a
// remount.
struct RedirectorEvents {
  // A file saved through the mount whose upload failed or was cut short: its
  // bytes stay on this disk and go up at the next chance. `file` is relative
  // to the Drive's root.
  std::function<void(const std::string& mount_point, const std::string& file)> file_kept;
  // A save that rclone could not account for was found changed on the
  // service since: it was not sent over that change, and its bytes are at
  // `kept_at` on this disk.
  std::function<void(const std::string& mount_point, const std::string& file,
                     const std::string& kept_at)>
      file_not_sent;
  // The mount went away by itself (its child process ended).
  std::function<void(const std::string& mount_point, const std::string& why)> mount_lost;
};

class Redirector {
 public:
  virtual ~Redirector() = default;

  // Whether something is mapped (mounted) at the mount point. Never fails:
  // any failure counts as not mapped.
  virtual bool drive_is_mapped(const std::string& mount_point) = 0;
  // What is mapped there, as the platform lists it (the UNC path on Windows,
  // the mount's source on Linux); none when nothing is or it cannot be told.
  virtual std::optional<std::string> mapped_remote(const std::string& mount_point) = 0;
  // Whether a listed remote is one of our loopback mounts on `port`.
  virtual bool is_own_remote(const std::string& remote, std::uint16_t port) const = 0;

  // Removes the mapping at the mount point; nothing mapped is success.
  virtual Result<void> unmount_drive(const std::string& mount_point) = 0;
  // Forgets the credential stored for 127.0.0.1. Always succeeds.
  virtual Result<void> forget_credential() = 0;
  // Readies a mount point that is a folder (creates it when missing).
  virtual Result<void> prepare_mount_point(const std::string& mount_point) = 0;
  // Maps `url` (the mount URL, secret: it holds the per-mount id) to the
  // mount point.
  virtual Result<void> attach_drive(const std::string& url, const std::string& mount_point) = 0;

  // Whether the mount at the mount point works: mapped, and answering
  // within a bound where the platform can tell.
  virtual bool mount_is_alive(const std::string& mount_point) { return drive_is_mapped(mount_point); }
  // Where the next attachment keeps files not yet uploaded (the account's
  // own folder); the platform's default when never set.
  virtual void set_write_cache(const std::filesystem::path& /*folder*/) {}
  virtual void set_events(RedirectorEvents /*events*/) {}
  // Makes the mapping at the mount point refuse every change at once (while
  // the service cannot be reached) or take changes again. Where the
  // server's own refusals reach programs as they are, there is nothing to
  // do.
  virtual Result<void> set_read_only(const std::string& mount_point, bool read_only) {
    (void)mount_point;
    (void)read_only;
    return {};
  }
};

// Readies a folder mount point: creates it with its parents when it is
// missing; an existing path must be a folder.
Result<void> prepare_mount_folder(const std::filesystem::path& folder);

// The platform's redirector, one per process.
Redirector& system_redirector();

}  // namespace drive_core
