#pragma once
// The Drive's local cache for one device token: the SQLite database
// `drive.db` (nodes, pins, the change-feed cursor, the list of cached files)
// and the folder `files` with local copies of file contents.
//
// Database operations take the store's one lock for their own statements and
// release it before they return; file-system work runs outside it. The store
// may be shared between threads (the engine keeps it behind a shared handle).
//
// Drive paths are segments joined by "/", without a leading "/"; the root is
// the empty text. Subtree and pin tests compare paths byte for byte: "Docs"
// never covers "docs/x", and "a_b" never covers "axb/c".

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/drive-core/src/cache/cached_copies.h"
#include "agent/drive-core/src/cache/node_table.h"
#include "agent/drive-core/src/cache/pin_table.h"
#include "agent/drive-core/src/cache/store_connection.h"
#include "agent/drive-core/src/cache/sweep.h"
#include "agent/drive-core/src/result.h"

namespace drive_core {

// Owns the connection and hands each call to the part that holds its concern:
// the node table, the pins, the cached copies and the sweep. Each part's own
// header says what its calls do.
class CacheStore {
 public:
  CacheStore(CacheStore&&) noexcept = default;
  CacheStore& operator=(CacheStore&&) noexcept = default;

  const std::filesystem::path& cache_dir() const { return cache_dir_; }
  const std::filesystem::path& files_dir() const { return copies_.files_dir(); }

  // Change-feed position (node_table.h).
  Result<std::optional<std::string>> get_cursor() const { return nodes_.get_cursor(); }
  Result<void> set_cursor(std::string_view cursor) const { return nodes_.set_cursor(cursor); }

  // Nodes (node_table.h).
  Result<void> upsert_node(std::string_view path, std::string_view node_json) const {
    return nodes_.upsert_node(path, node_json);
  }
  Result<void> upsert_nodes(std::span<const std::pair<std::string, std::string>> nodes) const {
    return nodes_.upsert_nodes(nodes);
  }
  Result<std::optional<nlohmann::json>> node_by_path(std::string_view path) const {
    return nodes_.node_by_path(path);
  }
  Result<std::vector<nlohmann::json>> list_children(std::string_view folder) const {
    return nodes_.list_children(folder);
  }
  // Removes the nodes and cached copies of `path` and everything below it
  // (sweep.h). Pins stay.
  Result<void> delete_subtree(std::string_view path) const;
  // The same for many paths, their rows in one transaction.
  Result<void> delete_subtrees(std::span<const std::string> paths) const {
    return sweep_.delete_subtrees(paths);
  }

  // Folders kept offline (pin_table.h).
  Result<void> pin(std::string_view path) const { return pins_.pin(path); }
  Result<bool> is_pinned(std::string_view path) const { return pins_.is_pinned(path); }
  Result<std::vector<std::string>> list_pins() const { return pins_.list_pins(); }
  // Removes the pin and the cached copies no remaining pin covers (sweep.h).
  Result<void> unpin(std::string_view path) const { return sweep_.unpin(path); }
  Result<void> move_pins(std::string_view from, std::string_view to) const {
    return pins_.move_pins(from, to);
  }

  // Cached copies (cached_copies.h).
  Result<std::optional<std::string>> cached_etag(std::string_view path) const {
    return copies_.cached_etag(path);
  }
  std::filesystem::path hashed_file_path(std::string_view path) const {
    return copies_.hashed_file_path(path);
  }
  Result<std::optional<std::filesystem::path>> cached_file_path(std::string_view path) const {
    return copies_.cached_file_path(path);
  }
  bool is_cached(std::string_view path) const { return copies_.is_cached(path); }
  Result<std::optional<std::filesystem::path>> commit_cached_file(
      std::string_view path, const std::filesystem::path& downloaded,
      const std::optional<std::string>& etag) const {
    return copies_.commit_cached_file(path, downloaded, etag);
  }
  Result<void> remove_cached_file(std::string_view path) const {
    return copies_.remove_cached_file(path);
  }
  Result<std::uint64_t> offline_size() const { return copies_.offline_size(); }
  std::optional<std::filesystem::path> legacy_file_path(std::string_view path) const {
    return copies_.legacy_file_path(path);
  }

 private:
  friend Result<CacheStore> open_store(const std::filesystem::path& cache_dir);

  CacheStore(std::filesystem::path cache_dir, std::unique_ptr<StoreConnection> conn);

  std::filesystem::path cache_dir_;
  std::unique_ptr<StoreConnection> conn_;
  // Each holds a pointer to *conn_, which stays where it is when the store
  // moves.
  NodeTable nodes_;
  PinTable pins_;
  CachedCopies copies_;
  CacheSweep sweep_;
};

// Opens (creating when missing) the store in a token's cache folder.
Result<CacheStore> open_store(const std::filesystem::path& cache_dir);

}  // namespace drive_core
