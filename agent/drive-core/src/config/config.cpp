#include "agent/drive-core/src/config/config.h"

#include <fstream>
#include <iterator>
#include <system_error>

#include <fmt/format.h>

#include "agent/drive-core/src/config/atomic_file.h"
#include "base/cripto.h"
#include "base/json_writer.h"
#include "base/log.h"
#include "base/texto.h"

namespace drive_core {

namespace fs = std::filesystem;

DriveConfig drive_config_default() { return DriveConfig{}; }

fs::path drive_config_folder(const KnownFolders& folders) {
  fs::path base = folders.profile_folder().value_or(fs::path());
  return base / ".lexoria-helper" / "drive";
}

Result<DriveConfig> parse_config(std::string_view text) {
  return base::ler_json<DriveConfig>(text);
}

DriveConfig load_config(const KnownFolders& folders) {
  const fs::path file = drive_config_folder(folders) / "config.json";
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return drive_config_default();  // missing or unreadable
  std::ifstream in(file, std::ios::binary);
  if (!in) return drive_config_default();
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || !base::utf8_valido(text)) return drive_config_default();

  auto config = parse_config(text);
  if (!config) {
    base::logger("drive_core::config")
        ->warn("invalid drive config at {}: {}", file.string(), config.error().mensagem());
    return drive_config_default();
  }
  return *config;
}

std::string config_text(const DriveConfig& config) {
  return base::escrever_json_bonito(base::para_json(config));
}

Result<void> save_config(const DriveConfig& config, const KnownFolders& folders) {
  const fs::path folder = drive_config_folder(folders);
  const fs::path file = folder / "config.json";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) {
    return std::unexpected(
        system_error(ec).com_contexto(fmt::format("create config dir {}", folder.string())));
  }
  // A crash in the middle of a save must not cost the user the settings:
  // the new text replaces the file only once it is whole on disk.
  auto written = replace_file_with_bytes(file, config_text(config));
  return base::contexto(std::move(written), fmt::format("write config {}", file.string()));
}

fs::path cache_folder(std::string_view device_token, const KnownFolders& folders) {
  return drive_config_folder(folders) / "cache" / base::sha256_hex(device_token).substr(0, 16);
}

void prune_cache_folders(const fs::path& given) {
  // "cache/abc/" names the same folder as "cache/abc"; it must be kept too.
  const fs::path current = given.has_filename() ? given : given.parent_path();
  const fs::path root = current.parent_path();
  if (root.empty()) return;
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (it->path() == current) continue;
    // A link is left alone even when it points at a folder: removing through
    // it would delete files outside the cache root.
    const auto status = it->symlink_status(ec);
    if (ec || !fs::is_directory(status)) continue;
    std::error_code ignored;
    fs::remove_all(it->path(), ignored);
  }
}

}  // namespace drive_core
