#pragma once
// How rclone is asked to mount the Drive, and what its log lines say about
// uploads.
//
// The remote is named "lexoria" in a configuration handed over on a
// descriptor: rclone names its write-cache root after the remote, and a
// remote defined by flags or the environment gets a hash of its URL (which
// holds the per-mount id) in that name, so leftovers of one mount would
// never be found by the next.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace drive_core {

// The mount's source as mountinfo shows it: the mount URL with the per-mount
// id elided, since mountinfo is readable by every user.
std::string rclone_device_name(std::string_view url);

// The per-mount id in a mount URL (empty when there is none): a secret, kept
// out of every log.
std::string_view mount_id_in(std::string_view url);

struct RcloneMountOptions {
  // The write cache: stable per account, so that what one mount could not
  // upload goes up at the next mount of the same account.
  std::filesystem::path cache_dir;
  // Where rclone reads the configuration that `rclone_config_text` gives.
  std::string config_path = "/dev/fd/3";
  // rclone's log, read by its supervisor. A file, not a pipe: an rclone
  // whose agent died would end on a broken pipe at its first log line,
  // before it unmounts.
  std::filesystem::path log_file;
  // Every change refused by rclone itself, with "Read-only file system".
  bool read_only = false;
};

// The rclone command line. The URL itself is in the configuration, out of
// the process list.
std::vector<std::string> rclone_mount_argv(std::string_view url,
                                           const std::filesystem::path& folder,
                                           const RcloneMountOptions& options);

// The configuration that defines the remote "lexoria:" for `url`.
std::string rclone_config_text(std::string_view url);

// What one rclone log line says about a file's upload.
struct UploadEvent {
  enum class Kind { queued, uploaded, failed };
  Kind kind;
  std::string file;   // relative to the Drive's root
  std::string error;  // for `failed`
};
std::optional<UploadEvent> parse_upload_line(std::string_view line);

}  // namespace drive_core
