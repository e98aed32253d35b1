#include "agent/drive-core/src/mount/rclone_command.h"

#include <fmt/format.h>

#include "agent/drive-core/src/mount/write_cache.h"
#include "agent/drive-core/src/sync/engine.h"

namespace drive_core {

namespace fs = std::filesystem;

namespace {

long long seconds(std::chrono::seconds s) { return s.count(); }

}  // namespace

std::string_view mount_id_in(std::string_view url) {
  auto at = url.find("/drive/");
  if (at == std::string_view::npos) return {};
  auto id_start = at + 7;
  auto id_end = url.find('/', id_start);
  return url.substr(id_start, id_end == std::string_view::npos ? std::string_view::npos : id_end - id_start);
}

std::string rclone_device_name(std::string_view url) {
  auto id = mount_id_in(url);
  if (id.empty()) return std::string(url);
  auto id_start = static_cast<std::size_t>(id.data() - url.data());
  return fmt::format("{}…{}", url.substr(0, id_start), url.substr(id_start + id.size()));
}

std::vector<std::string> rclone_mount_argv(std::string_view url, const fs::path& folder,
                                           const RcloneMountOptions& options) {
  std::vector<std::string> argv{"rclone", "mount", fmt::format("{}:", kRcloneRemote), folder.string()};
  if (options.read_only) {
    // Offline nothing could be uploaded: rclone refuses every change at
    // once, and leaves the write cache, with whatever is still pending in
    // it, untouched for the next read-write mount.
    argv.insert(argv.end(), {"--read-only", "--vfs-cache-mode", "off"});
  } else {
    // Full files in the cache: programs that rewrite a file in place (open
    // without truncating, seek, write) work, as do those that save a
    // temporary file and rename it. close() returns before the upload; the
    // unmount waits for rclone to finish them.
    argv.insert(argv.end(), {"--vfs-cache-mode", "writes", "--vfs-write-back", "0s"});
  }
  argv.insert(argv.end(),
              {"--cache-dir", options.cache_dir.string(),
               // Our server fetches a whole file before any range: chunks refetch it.
               "--vfs-read-chunk-size", "0",
               // Listings are kept no longer than the engine's change feed
               // takes to see a change made elsewhere.
               "--dir-cache-time", fmt::format("{}s", seconds(kSyncPeriod)), "--poll-interval",
               "0",
               // Each upload queued, done and failed is one line of the log,
               // which the supervisor reads.
               "--log-level", "INFO", "--log-file", options.log_file.string(), "--volname",
               "Lexoria Drive", "--devname", rclone_device_name(url), "--config",
               options.config_path});
  return argv;
}

std::string rclone_config_text(std::string_view url) {
  return fmt::format("[{}]\ntype = webdav\nurl = {}\n", kRcloneRemote, url);
}

std::optional<UploadEvent> parse_upload_line(std::string_view line) {
  // "2026/12/17 19:41:34 INFO  : a/b.txt: vfs cache: queuing for upload in 0s"
  struct Marker {
    std::string_view level;
    std::string_view text;
    UploadEvent::Kind kind;
  };
  static constexpr Marker markers[] = {
      {"INFO  : ", ": vfs cache: queuing for upload", UploadEvent::Kind::queued},
      {"INFO  : ", ": Copied (", UploadEvent::Kind::uploaded},
      {"ERROR : ", ": Failed to copy: ", UploadEvent::Kind::failed},
      {"ERROR : ", ": vfs cache: failed to upload try #", UploadEvent::Kind::failed},
  };
  for (const auto& marker : markers) {
    auto level = line.find(marker.level);
    if (level == std::string_view::npos) continue;
    auto name_start = level + marker.level.size();
    auto at = line.find(marker.text, name_start);
    if (at == std::string_view::npos || at == name_start) continue;
    UploadEvent event{marker.kind, std::string(line.substr(name_start, at - name_start)), {}};
    if (marker.kind == UploadEvent::Kind::failed) {
      event.error = std::string(line.substr(at + marker.text.size()));
    }
    return event;
  }
  return std::nullopt;
}

}  // namespace drive_core
