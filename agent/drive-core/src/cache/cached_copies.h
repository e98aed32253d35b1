#pragma once
// The local copies of file contents in the folder `files`, one per Drive path
// under the hash of the path, and their `cached_files` rows with the etag
// each copy was downloaded at.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "agent/drive-core/src/cache/store_connection.h"
#include "agent/drive-core/src/result.h"

namespace drive_core {

class CachedCopies {
 public:
  CachedCopies(StoreConnection* conn, std::filesystem::path files_dir)
      : conn_(conn), files_dir_(std::move(files_dir)) {}

  const std::filesystem::path& files_dir() const { return files_dir_; }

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
  StoreConnection* conn_;  // owned by the store
  std::filesystem::path files_dir_;
};

// Adds the context "create download {path}" to a failure to create the local
// file a download is written to.
template <class T>
Result<T> create_download_context(Result<T> created, const std::filesystem::path& path) {
  return base::contexto(std::move(created), "create download " + path.string());
}

}  // namespace drive_core
