#pragma once
// What leaves the cache when a path goes: a subtree's nodes and copies after
// a delete or a move, and the copies no pin covers any more after an unpin.

#include <span>
#include <string>
#include <string_view>

#include "agent/drive-core/src/cache/cached_copies.h"
#include "agent/drive-core/src/cache/store_connection.h"
#include "agent/drive-core/src/result.h"

namespace drive_core {

// The rows go in one transaction under the store's lock; the files on disk
// after it, outside the lock.
class CacheSweep {
 public:
  CacheSweep(StoreConnection* conn, CachedCopies copies)
      : conn_(conn), copies_(std::move(copies)) {}

  // Removes the nodes and cached copies of each path and everything below
  // it, their rows in one transaction. Pins stay.
  Result<void> delete_subtrees(std::span<const std::string> paths) const;
  // Removes the pin and the cached copies no remaining pin covers, the rows
  // in one transaction. The root's pin (the empty path) covers everything.
  Result<void> unpin(std::string_view path) const;

 private:
  StoreConnection* conn_;  // owned by the store
  CachedCopies copies_;
};

}  // namespace drive_core
