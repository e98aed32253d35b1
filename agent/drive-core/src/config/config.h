#pragma once
// The Drive configuration file `config.json` and the Drive's folders: the
// Drive folder (~/.lexoria-helper/drive), the cache root inside it and the
// cache folder of one device token.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "agent/drive-core/src/config/known_folders.h"
#include "agent/drive-core/src/result.h"
#include "base/json_record.h"

namespace drive_core {

struct DriveConfig {
  std::string mount_point = "J:";     // drive letter with its colon
  std::uint16_t webdav_port = 17818;  // loopback WebDAV server of the mount
  bool auto_mount = true;             // mount when the paired agent starts

  friend bool operator==(const DriveConfig&, const DriveConfig&) = default;
};

DriveConfig drive_config_default();

// `drive` in `.lexoria-helper` of the profile folder; relative to the working
// folder when the profile folder is unknown. Touches nothing on disk.
std::filesystem::path drive_config_folder(const KnownFolders& folders = system_known_folders());

// Reads a configuration text: object or array form, exactly one value.
Result<DriveConfig> parse_config(std::string_view text);

// The saved configuration, or the defaults when the file is missing,
// unreadable or invalid (an invalid one is reported as a WARN event of
// `drive_core::config`). Never writes the file.
DriveConfig load_config(const KnownFolders& folders = system_known_folders());

// Writes the configuration in its saved form (two-space indentation, no line
// end after the closing brace), replacing the file atomically.
Result<void> save_config(const DriveConfig& config,
                         const KnownFolders& folders = system_known_folders());

// The saved form's text.
std::string config_text(const DriveConfig& config);

// The cache folder of a device token: `cache` in the Drive folder, then the
// first 16 hex digits of the token's SHA-256. Pure.
std::filesystem::path cache_folder(std::string_view device_token,
                                   const KnownFolders& folders = system_known_folders());

// Removes every folder in the cache root but `current`. Files and links in the
// cache root are left alone; every error is swallowed.
void prune_cache_folders(const std::filesystem::path& current);

}  // namespace drive_core

template <>
struct base::RegistroJson<drive_core::DriveConfig> {
  static constexpr std::string_view nome = "DriveConfig";
  static constexpr auto campos = std::tuple{
      base::obrigatorio("mount_point", &drive_core::DriveConfig::mount_point),
      base::obrigatorio("webdav_port", &drive_core::DriveConfig::webdav_port),
      base::padrao("auto_mount", &drive_core::DriveConfig::auto_mount),
  };
};
