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
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/drive-core/src/cache/sqlite_db.h"
#include "agent/drive-core/src/result.h"

namespace drive_core {

class CacheStore {
 public:
  CacheStore(CacheStore&&) noexcept = default;
  CacheStore& operator=(CacheStore&&) noexcept = default;

  const std::filesystem::path& cache_dir() const { return cache_dir_; }
  const std::filesystem::path& files_dir() const { return files_dir_; }

  // Change-feed position.
  Result<std::optional<std::string>> get_cursor() const;
  Result<void> set_cursor(std::string_view cursor) const;

  // Nodes, stored as the JSON text the records' writer produced.
  Result<void> upsert_node(std::string_view path, std::string_view node_json) const;
  // Writes many (path, node JSON) pairs in one transaction: one commit for a
  // whole listing page instead of one per row. On a failure the pairs before
  // the failing one stay written and its error is returned.
  Result<void> upsert_nodes(std::span<const std::pair<std::string, std::string>> nodes) const;
  Result<std::optional<nlohmann::json>> node_by_path(std::string_view path) const;
  // Direct children of a folder (trailing "/" ignored), folders first, then by
  // name in byte order.
  Result<std::vector<nlohmann::json>> list_children(std::string_view folder) const;
  // Removes the nodes and cached copies of `path` and everything below it.
  // Pins stay.
  Result<void> delete_subtree(std::string_view path) const;
  // The same for many paths, their rows in one transaction.
  Result<void> delete_subtrees(std::span<const std::string> paths) const;

  // Folders kept offline.
  Result<void> pin(std::string_view path) const;
  Result<bool> is_pinned(std::string_view path) const;
  Result<std::vector<std::string>> list_pins() const;  // oldest first
  // Removes the pin and the cached copies no remaining pin covers, the rows
  // in one transaction. The root's pin (the empty path) covers everything.
  Result<void> unpin(std::string_view path) const;
  // Carries the pins of `from` and below it over to `to` after a move; a pin
  // already at the new place is kept once.
  Result<void> move_pins(std::string_view from, std::string_view to) const;

  // Cached copies.
  Result<std::optional<std::string>> cached_etag(std::string_view path) const;
  std::filesystem::path hashed_file_path(std::string_view path) const;
  // The local copy of `path`, moving one of the older layout into place.
  Result<std::optional<std::filesystem::path>> cached_file_path(std::string_view path) const;
  bool is_cached(std::string_view path) const;
  // Copies `downloaded` into the cache (it stays where it is) and records it
  // with `etag`, only while the copy is still wanted: the node of `path` is
  // stored with that same etag and a pin covers it. Otherwise nothing
  // changes and the result is none, so a download that a delete, move,
  // upload or unpin overtook never puts back bytes the Drive no longer has.
  Result<std::optional<std::filesystem::path>> commit_cached_file(
      std::string_view path, const std::filesystem::path& downloaded,
      const std::optional<std::string>& etag) const;
  // Removes the copy from disk; the `cached_files` row is left to the caller.
  Result<void> remove_cached_file(std::string_view path) const;
  // Bytes held in `files`; links are not followed.
  Result<std::uint64_t> offline_size() const;

  // Where a copy of the older layout would be, when `path` names one plain
  // file in `files` ("Docs/a.pdf" → files/Docs__a.pdf). Paths that would
  // leave `files` (holding "..", "\\", ":" and the like) have none.
  std::optional<std::filesystem::path> legacy_file_path(std::string_view path) const;

 private:
  friend Result<CacheStore> open_store(const std::filesystem::path& cache_dir);

  struct Connection {
    explicit Connection(sqlite::Database opened) : db(std::move(opened)) {}
    std::mutex mutex;
    sqlite::Database db;  // guarded by mutex
  };

  CacheStore(std::filesystem::path cache_dir, std::unique_ptr<Connection> conn);

  std::filesystem::path cache_dir_;
  std::filesystem::path files_dir_;
  std::unique_ptr<Connection> conn_;
};

// Opens (creating when missing) the store in a token's cache folder.
Result<CacheStore> open_store(const std::filesystem::path& cache_dir);

// Adds the context "create download {path}" to a failure to create the local
// file a download is written to.
template <class T>
Result<T> create_download_context(Result<T> created, const std::filesystem::path& path) {
  return base::contexto(std::move(created), "create download " + path.string());
}

}  // namespace drive_core
