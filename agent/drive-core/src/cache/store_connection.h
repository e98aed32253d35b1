#pragma once
// The cache store's one SQLite connection and its lock, and the statement
// helpers its tables share. Private to the store's own files.

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/drive-core/src/cache/sqlite_db.h"
#include "agent/drive-core/src/result.h"

namespace drive_core {

struct StoreConnection {
  explicit StoreConnection(sqlite::Database opened) : db(std::move(opened)) {}
  std::mutex mutex;
  sqlite::Database db;  // guarded by mutex
};

namespace store_sql {

template <class T>
std::unexpected<Erro> fail(Result<T>& r) {
  return std::unexpected(std::move(r.error()));
}

Erro not_text_error(std::string_view column);

// Subtree tests are byte-wise ranges, not LIKE: LIKE ignores ASCII case and
// would read "_" and "%" inside a stored path as wildcards. With BINARY
// collation the paths that begin with "P/" are exactly those in ["P/", "P0"),
// "0" being the byte after "/".
// Binds ?1 to the path and ?2, ?3 to the bounds of its subtree.
Result<void> bind_subtree(sqlite::Statement& st, std::string_view path);

// Column 0 of every row as text; the first row that is not text fails.
Result<std::vector<std::string>> read_paths(sqlite::Statement& st);

// Runs `work` inside one transaction: all of its statements are committed
// together, or none when it fails. One commit for a batch instead of one per
// row keeps the store's lock short. The caller holds the lock.
template <class Work>
Result<void> in_transaction(sqlite::Database& db, Work work) {
  if (auto r = db.execute_batch("BEGIN IMMEDIATE"); !r) return r;
  Result<void> outcome = work();
  if (outcome) outcome = db.execute_batch("COMMIT");
  if (!outcome) (void)db.execute_batch("ROLLBACK");
  return outcome;
}

}  // namespace store_sql

}  // namespace drive_core
