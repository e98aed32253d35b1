/*
 * Both operations collect the paths of cached copies in a vector while a transaction deletes the
 * rows under the connection's mutex. They then leave the lock scope and pass those paths to
 * copies_, which removes the files. A failed statement returns its error out of the transaction
 * lambda, and the operation ends before any file is removed.
 */
#include "agent/drive-core/src/cache/sweep.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "agent/drive-core/src/cache/pin_table.h"

namespace drive_core {

using namespace store_sql;

namespace {

// Parameter 1 matches the path itself, while 2 and 3 bound a half-open range for what lies below
// it. The two deletes share this condition, so bind_subtree serves all three statements.
constexpr std::string_view kCachedInSubtree =
    "SELECT path FROM cached_files WHERE path = ?1 OR (path >= ?2 AND path < ?3)";
constexpr std::string_view kDeleteNodesInSubtree =
    "DELETE FROM nodes WHERE path = ?1 OR (path >= ?2 AND path < ?3)";
constexpr std::string_view kDeleteCachedInSubtree =
    "DELETE FROM cached_files WHERE path = ?1 OR (path >= ?2 AND path < ?3)";
constexpr std::string_view kUnpin = "DELETE FROM pinned_paths WHERE path = ?1";
constexpr std::string_view kAllPins = "SELECT path FROM pinned_paths";
constexpr std::string_view kAllCached = "SELECT path FROM cached_files";
constexpr std::string_view kDeleteCached = "DELETE FROM cached_files WHERE path = ?1";

}  // namespace

Result<void> CacheSweep::delete_subtrees(std::span<const std::string> paths) const {
  if (paths.empty()) return {};
  std::vector<std::string> cached;
  {
    std::lock_guard lock(conn_->mutex);
    auto deleted = in_transaction(conn_->db, [&]() -> Result<void> {
      for (const auto& path : paths) {
        {
          // The copies are listed before the deletes, because afterwards the query would find
          // nothing. Given "a" and then "a/b", the second round finds no rows, so no copy is
          // listed twice.
          auto st = conn_->db.prepare_cached(kCachedInSubtree);
          if (!st) return fail(st);
          if (auto r = bind_subtree(*st, path); !r) return r;
          auto found = read_paths(*st);
          if (!found) return fail(found);
          cached.insert(cached.end(), found->begin(), found->end());
        }
        for (auto sql : {kDeleteNodesInSubtree, kDeleteCachedInSubtree}) {
          auto st = conn_->db.prepare_cached(sql);
          if (!st) return fail(st);
          if (auto r = bind_subtree(*st, path); !r) return r;
          if (auto r = st->execute(); !r) return r;
        }
      }
      return {};
    });
    if (!deleted) return deleted;
  }
  for (const auto& p : cached) {
    if (auto r = copies_.remove_cached_file(p); !r) return r;
  }
  return {};
}

Result<void> CacheSweep::unpin(std::string_view path) const {
  std::vector<std::string> to_drop;
  {
    std::lock_guard lock(conn_->mutex);
    auto unpinned = in_transaction(conn_->db, [&]() -> Result<void> {
      {
        // The pin goes before the remaining pins are read, or it would still count as covering its
        // own copies.
        auto st = conn_->db.prepare_cached(kUnpin);
        if (!st) return fail(st);
        if (auto r = st->bind_text(1, path); !r) return r;
        if (auto r = st->execute(); !r) return r;
      }
      std::vector<std::string> cached;
      {
        // The root's pin covered every copy.
        auto st = conn_->db.prepare_cached(path.empty() ? kAllCached : kCachedInSubtree);
        if (!st) return fail(st);
        // The query for all copies has no parameters, so there is nothing to bind for the root.
        if (!path.empty()) {
          if (auto r = bind_subtree(*st, path); !r) return r;
        }
        auto paths = read_paths(*st);
        if (!paths) return fail(paths);
        cached = std::move(*paths);
      }
      std::vector<std::string> remaining;
      {
        auto st = conn_->db.prepare_cached(kAllPins);
        if (!st) return fail(st);
        auto paths = read_paths(*st);
        if (!paths) return fail(paths);
        remaining = std::move(*paths);
      }
      for (auto& c : cached) {
        // If "a" is unpinned while "a/b" stays pinned, "a/b/c" is kept and "a/x" is dropped.
        const bool still_pinned = std::any_of(remaining.begin(), remaining.end(),
                                              [&](const std::string& p) { return covers(p, c); });
        if (!still_pinned) to_drop.push_back(std::move(c));
      }
      for (const auto& c : to_drop) {
        auto st = conn_->db.prepare_cached(kDeleteCached);
        if (!st) return fail(st);
        if (auto r = st->bind_text(1, c); !r) return r;
        if (auto r = st->execute(); !r) return r;
      }
      return {};
    });
    if (!unpinned) return unpinned;
  }
  // Runs only after the transaction has succeeded, from the list that outlived the deleted rows.
  for (const auto& c : to_drop) {
    if (auto r = copies_.remove_cached_file(c); !r) return r;
  }
  return {};
}

}  // namespace drive_core
