/*
 * Keeps pins as rows of pinned_paths and answers coverage questions in SQL. A call on the table
 * takes the connection's lock, borrows a cached statement, binds it and runs it. The lock is
 * declared before the statement, so the statement goes back to the shared cache while the mutex is
 * still held.
 */
#include "agent/drive-core/src/cache/pin_table.h"

namespace drive_core {

using namespace store_sql;

namespace {

// Pinning a path again replaces its row with a new time, which moves it to the end of the list.
constexpr std::string_view kPin =
    "INSERT OR REPLACE INTO pinned_paths (path, pinned_at) VALUES (?1, datetime('now'))";
// A pin of the root (the empty path) covers everything.
constexpr std::string_view kIsPinned =
    "SELECT 1 FROM pinned_paths WHERE path = '' OR ?1 = path OR "
    "(?1 >= path || '/' AND ?1 < path || '0') LIMIT 1";
constexpr std::string_view kListPins = "SELECT path FROM pinned_paths ORDER BY pinned_at";
// Swaps only the leading ?1: moving "A" to "B" turns "A/x" into "B" plus substr("A/x", 2), which
// is "B/x". OR REPLACE drops a row already at the new path instead of failing on the primary key.
constexpr std::string_view kMovePins =
    "UPDATE OR REPLACE pinned_paths SET path = ?4 || substr(path, length(?1) + 1) "
    "WHERE path = ?1 OR (path >= ?2 AND path < ?3)";

}  // namespace

bool store_sql::covers(std::string_view pin, std::string_view path) {
  if (pin.empty()) return true;  // the root's pin
  // The length test keeps the index in range. "A" covers "A/x" but not "AB", whose next byte is no
  // slash.
  return path == pin || (path.size() > pin.size() && path.starts_with(pin) &&
                         path[pin.size()] == '/');
}

Result<void> PinTable::pin(std::string_view path) const {
  std::lock_guard lock(conn_->mutex);
  auto st = conn_->db.prepare_cached(kPin);
  if (!st) return fail(st);
  if (auto r = st->bind_text(1, path); !r) return r;
  return st->execute();
}

Result<bool> PinTable::is_pinned(std::string_view path) const {
  std::lock_guard lock(conn_->mutex);
  auto st = conn_->db.prepare_cached(kIsPinned);
  if (!st) return fail(st);
  if (auto r = st->bind_text(1, path); !r) return fail(r);
  return st->step();
}

Result<std::vector<std::string>> PinTable::list_pins() const {
  std::lock_guard lock(conn_->mutex);
  auto st = conn_->db.prepare_cached(kListPins);
  if (!st) return fail(st);
  // A damaged row is skipped and a failing step ends the list: the pins are
  // shown to the user, and a partial list beats none.
  std::vector<std::string> pins;
  for (;;) {
    auto row = st->step();
    if (!row || !*row) break;
    if (st->column_is_text(0)) pins.push_back(st->column_text(0));
  }
  return pins;
}

Result<void> PinTable::move_pins(std::string_view from, std::string_view to) const {
  std::lock_guard lock(conn_->mutex);
  auto st = conn_->db.prepare_cached(kMovePins);
  if (!st) return fail(st);
  if (auto r = bind_subtree(*st, from); !r) return r;
  if (auto r = st->bind_text(4, to); !r) return r;
  return st->execute();
}

}  // namespace drive_core
