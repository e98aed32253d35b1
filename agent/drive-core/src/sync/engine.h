#pragma once
// The Drive engine: the one handle through which the application, the
// WebDAV server and the background tasks reach the Drive. It bundles the API
// client and the cache store with three flags (online, revoked, stopped) and
// the sync status.
//
// A copy is cheap and shares everything with the engine it was copied from;
// the shared parts live until the last copy goes. Every method may be called
// from any thread. Operations are coroutines: SQLite, curl and file work run
// on the blocking pool, so a caller on the WebDAV server's two workers is
// never stalled.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/drive-core/src/api/client.h"
#include "agent/drive-core/src/api/records.h"
#include "agent/drive-core/src/cache/store.h"
#include "agent/drive-core/src/result.h"
#include "agent/drive-core/src/sync/drive_ops.h"
#include "agent/drive-core/src/sync/local_file.h"
#include "agent/drive-core/src/sync/sync_status.h"
#include "base/relogio.h"

namespace drive_core {

inline constexpr std::chrono::seconds kSyncPeriod{30};
inline constexpr std::chrono::seconds kMaxBackoff{120};
// The application's time limits (see ApiTimeouts for the ones in force).
inline constexpr std::chrono::seconds kDownloadTimeout = kTransferTimeout;
inline constexpr std::chrono::seconds kUploadTimeout = kTransferTimeout;
inline constexpr std::uint32_t kPageSize = 500;
inline constexpr int kMaxChangePages = 100;
inline constexpr std::uint32_t kMaxTreePages = 1000;
inline constexpr std::string_view kTempDownloadPrefix = "lexoria-drive-";

// What tests and benchmarks change; the application keeps the defaults.
struct EngineOptions {
  // The sleeper of the change-sync loop (its 30 s period and back-off).
  base::Dormidor* sleeper = &base::dormidor_real();
  // Wall clock of `last_sync`.
  UnixClock unix_clock = unix_now;
  // Where temporary downloads go; the system's temporary folder when empty.
  std::filesystem::path temp_dir;
  // One transaction per page of nodes (true) or one per node; the benchmark
  // compares the two.
  bool group_page_writes = true;
  // Pages of one folder's listing before it is given up as endless.
  std::uint32_t max_tree_pages = kMaxTreePages;
};

class DriveEngine final : public DriveOps {
 public:
  // Removes temporary downloads a crashed run left behind (only one instance
  // runs at a time, so none written before this process is in use).
  DriveEngine(ApiClient api, CacheStore store, EngineOptions options = {});

  DriveEngine(const DriveEngine&) = default;
  DriveEngine& operator=(const DriveEngine&) = default;

  // --- flags and small accessors ---
  bool is_online() const override;
  bool is_revoked() const;
  // Only the change-sync loop reads it; it wakes and cancels nothing.
  void stop();
  // Marks the engine revoked when `error` is of kind auth_expired; anything
  // else changes nothing. Only the listing and the sync loop call it: a 401
  // met by a read or a write is returned to its caller and marks nothing.
  void note_error(const Erro& error);

  Task<Result<std::vector<std::string>>> list_pinned();
  Task<Result<void>> unpin_folder(std::string path);
  StatusSnapshot status_snapshot() const;
  SyncStatus& status() const;
  Task<Result<std::string>> offline_usage_text();
  Task<bool> is_read_only(std::string path) override;
  std::filesystem::path cache_folder() const override;

  const ApiClient& api() const;
  const CacheStore& store() const;

  // --- folder refresh and listing ---
  // Every page of the folder's listing from the service, written to the
  // cache, with cached children the service no longer lists pruned.
  Task<Result<std::vector<DriveNode>>> refresh_folder(std::string path);
  Task<Result<std::vector<DriveNode>>> list_folder(std::string path) override;
  Task<Result<std::vector<DriveNode>>> cached_children(std::string path);

  // --- change feed ---
  // Runs until a loop head finds the engine stopped or revoked.
  Task<void> run_sync_loop();
  // One pass over the change feed from the stored cursor.
  Task<Result<void>> sync_changes();

  // --- offline copy ---
  Task<Result<void>> sync_offline_folder(std::string path);

  // --- reads ---
  Task<Result<DriveNode>> stat(std::string path) override;
  Task<Result<std::optional<DriveNode>>> lookup(std::string path) override;
  Task<Result<LocalFile>> open_for_read(std::string path) override;
  // A fresh "lexoria-drive-<uuid>" path in the temporary folder.
  std::filesystem::path temp_download_path() const;

  // --- writes ---
  Task<Result<DriveNode>> upload_file(std::string folder_path, std::optional<std::string> name,
                                      std::filesystem::path local_file,
                                      std::optional<std::string> replace_path,
                                      std::optional<std::string> if_match) override;
  Task<Result<DriveNode>> create_folder(std::string parent_path, std::string name) override;
  Task<Result<void>> delete_path(std::string path) override;
  Task<Result<DriveNode>> move_path(std::string from_path, std::string to_path) override;

  struct Shared;

 private:
  enum class OfflineOutcome { done, pin_gone };
  Task<Result<OfflineOutcome>> offline_copy(std::string path);
  Task<Result<void>> cache_file(const DriveNode& node);
  Task<Result<void>> download_node(const DriveNode& node, const std::filesystem::path& dest);
  // Offline copy of every pin; false when one of them failed.
  Task<bool> sync_pins();
  // Records whether the service found a pin's folder this cycle; true when
  // the outcome stands (found, or not found twice running).
  bool note_missing_pin(const std::string& pin, bool missing);
  static Task<void> sync_loop_task(DriveEngine engine);
  Task<Result<void>> write_nodes(std::vector<DriveNode> nodes);

  std::shared_ptr<Shared> shared_;
};

// The media type sent for a file of that name: by its extension, any letter
// case; "application/octet-stream" when it has none or an unknown one.
std::string media_type_for(std::string_view file_name);

// Removes the temporary downloads directly in `folder` ("lexoria-drive-" and
// a UUID) that an earlier run left, those written before this process
// started; errors ignored.
void remove_stale_downloads(const std::filesystem::path& folder);

// Creates `path` for writing only if it does not exist yet, readable and
// writable by its owner alone.
Result<void> create_private_file(const std::filesystem::path& path);

}  // namespace drive_core
