#pragma once
// mount.log: one line per step of a mount, "[local time to the ms] message",
// in the Drive folder. Kept under 1 MiB: a line that would pass that moves
// the file to mount.log.1 (replacing the older one) and starts a new one.
//
// The per-mount id guards the loopback server, so it never reaches the log:
// callers pass texts through `elide_mount_id` first.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

namespace drive_core {

class MountLog {
 public:
  static constexpr std::uintmax_t kMaxBytes = 1u << 20;

  explicit MountLog(std::filesystem::path folder, std::uintmax_t max_bytes = kMaxBytes);

  // Appends one line; never fails (a line that cannot be written is lost).
  void write(std::string_view message);

  std::filesystem::path path() const { return folder_ / "mount.log"; }

 private:
  std::filesystem::path folder_;
  std::uintmax_t max_bytes_;
  std::mutex mutex_;  // one writer at a time within the process
};

// The log in the Drive configuration folder.
MountLog& default_mount_log();

// Appends `message` to the default log.
void mount_log(std::string_view message);

// `text` with every occurrence of `mount_id` replaced by "…".
std::string elide_mount_id(std::string_view text, std::string_view mount_id);

// "[2025-03-04 10:11:12.345] message\n" for a local time.
std::string mount_log_line(std::string_view message,
                           std::chrono::system_clock::time_point when);

}  // namespace drive_core
