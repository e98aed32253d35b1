/*
 * Keeps the engine's current phase, detail, progress and last sync time for the user interface,
 * and turns times and sizes into Portuguese text. Setters go through one helper that locks a
 * single field, replaces it and unlocks, so a setter touching several fields is not atomic as a
 * whole. A snapshot holds all the locks together and copies the fields out, and the text functions
 * work on such plain values without locking.
 */
#include "agent/drive-core/src/sync/sync_status.h"

#include <chrono>

#include <fmt/format.h>

namespace drive_core {
namespace {

// T is deduced from both the field and the value, so they must have exactly the same type; that is
// why callers spell out std::string("idle") or std::uint64_t{0}.
template <class T>
void replace(std::mutex& m, T& field, T value) {
  std::lock_guard lock(m);
  field = std::move(value);
}

}  // namespace

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void SyncStatus::set_idle() {
  replace(phase_mutex_, phase_, std::string("idle"));
  replace(detail_mutex_, detail_, std::string());
  replace(done_mutex_, done_, std::uint64_t{0});
  replace(total_mutex_, total_, std::uint64_t{0});
}

// Only this setter moves the last sync time. The clock is read before the lock is taken, so a slow
// clock does not hold up a snapshot.
void SyncStatus::mark_synced() {
  set_idle();
  replace(last_sync_mutex_, last_sync_, std::optional<std::int64_t>(clock_()));
}

void SyncStatus::reset_progress() {
  replace(done_mutex_, done_, std::uint64_t{0});
  replace(total_mutex_, total_, std::uint64_t{0});
}

void SyncStatus::set_syncing(std::string detail) {
  replace(phase_mutex_, phase_, std::string("syncing"));
  replace(detail_mutex_, detail_, std::move(detail));
  reset_progress();
}

void SyncStatus::set_progress(std::string detail, std::uint64_t done, std::uint64_t total) {
  replace(phase_mutex_, phase_, std::string("syncing"));
  replace(detail_mutex_, detail_, std::move(detail));
  replace(done_mutex_, done_, done);
  replace(total_mutex_, total_, total);
}

// Leaves the counters alone: an error after progress 3 of 10 still shows 3 and 10.
void SyncStatus::set_error(std::string detail) {
  replace(phase_mutex_, phase_, std::string("error"));
  replace(detail_mutex_, detail_, std::move(detail));
}

StatusSnapshot SyncStatus::snapshot() const {
  // Explicit order: phase, detail, last_sync, done, total; released in reverse
  // as the guards leave scope.
  StatusSnapshot s;
  std::unique_lock phase_lock(phase_mutex_);
  s.phase = phase_;
  std::unique_lock detail_lock(detail_mutex_);
  s.detail = detail_;
  std::unique_lock last_sync_lock(last_sync_mutex_);
  s.last_sync = last_sync_;
  std::unique_lock done_lock(done_mutex_);
  s.done = done_;
  std::unique_lock total_lock(total_mutex_);
  s.total = total_;
  total_lock.unlock();
  done_lock.unlock();
  last_sync_lock.unlock();
  detail_lock.unlock();
  phase_lock.unlock();
  return s;
}

std::string StatusSnapshot::last_sync_text(std::int64_t now) const {
  if (!last_sync) return "Ainda não sincronizado";
  const std::int64_t age = now - *last_sync;
  // Also covers a negative age, when the clock was set back after the sync. Below, integer
  // division rounds down: 3599 s is 59 min.
  if (age < 60) return "Sincronizado agora";
  if (age < 3600) return fmt::format("Sincronizado há {} min", age / 60);
  if (age < 86400) return fmt::format("Sincronizado há {} h", age / 3600);
  return fmt::format("Sincronizado há {} dias", age / 86400);
}

std::string offline_usage_text(std::uint64_t bytes) {
  // One digit after the point, ties to even (1280 B is "1.2 KB"); the unit
  // is chosen before rounding, so 1 048 575 B is "1024.0 KB".
  const double b = static_cast<double>(bytes);
  if (bytes == 0) return "Nada offline ainda";
  if (bytes < 1024) return fmt::format("{} B offline", bytes);
  if (bytes < 1048576) return fmt::format("{:.1f} KB offline", b / 1024.0);
  if (bytes < 1073741824) return fmt::format("{:.1f} MB offline", b / 1048576.0);
  // The largest unit, so 5 TiB reads "5120.0 GB".
  return fmt::format("{:.1f} GB offline", b / 1073741824.0);
}

}  // namespace drive_core
