#pragma once
// What the Drive engine is doing, for the user interface. The engine never
// calls out when this changes: the application takes a snapshot on each
// status request.
//
// Each field has a lock of its own. A setter holds one lock at a time, only
// while it replaces a value, so a snapshot may show a setter half done (the
// new phase with the previous detail); `snapshot` takes all five locks in a
// fixed order, which cannot deadlock because no setter holds two.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace drive_core {

// Current UTC time in whole Unix seconds.
using UnixClock = std::function<std::int64_t()>;
std::int64_t unix_now();

struct StatusSnapshot {
  std::string phase;
  std::string detail;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  std::optional<std::int64_t> last_sync;

  // "Sincronizado há 3 min" and friends, measured against `now`.
  std::string last_sync_text(std::int64_t now) const;
  std::string last_sync_text() const { return last_sync_text(unix_now()); }

  bool operator==(const StatusSnapshot&) const = default;
};

class SyncStatus {
 public:
  explicit SyncStatus(UnixClock clock = unix_now) : clock_(std::move(clock)) {}

  void set_idle();
  void mark_synced();
  void reset_progress();
  void set_syncing(std::string detail);
  void set_progress(std::string detail, std::uint64_t done, std::uint64_t total);
  void set_error(std::string detail);

  StatusSnapshot snapshot() const;

 private:
  const UnixClock clock_;

  mutable std::mutex phase_mutex_;
  std::string phase_;  // guarded by phase_mutex_
  mutable std::mutex detail_mutex_;
  std::string detail_;  // guarded by detail_mutex_
  mutable std::mutex last_sync_mutex_;
  std::optional<std::int64_t> last_sync_;  // guarded by last_sync_mutex_
  mutable std::mutex done_mutex_;
  std::uint64_t done_ = 0;  // guarded by done_mutex_
  mutable std::mutex total_mutex_;
  std::uint64_t total_ = 0;  // guarded by total_mutex_
};

// "Nada offline ainda", "512 B offline", "1.2 KB offline", ...
std::string offline_usage_text(std::uint64_t bytes);

}  // namespace drive_core
