#pragma once
// The redirector: what maps a loopback WebDAV URL to a mount point. On
// Windows it is the WebDAV redirector driven by "net use" and friends; on
// Linux an rclone FUSE mount supervised by the agent. Every operation blocks
// its caller until its child processes have ended.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "agent/drive-core/src/result.h"

namespace drive_core {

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
