#include "agent/drive-core/src/cache/store.h"

#include <system_error>

#include "agent/drive-core/src/config/atomic_file.h"

namespace drive_core {

namespace fs = std::filesystem;

namespace {

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS nodes (path TEXT PRIMARY KEY, name TEXT NOT NULL, "
    "node_type TEXT NOT NULL, entity_type TEXT, entity_id TEXT, etag TEXT, size INTEGER, "
    "mime_type TEXT, updated_at TEXT, json TEXT NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS pinned_paths (path TEXT PRIMARY KEY, pinned_at TEXT NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS sync_state (key TEXT PRIMARY KEY, value TEXT NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS download_queue (path TEXT PRIMARY KEY, status TEXT NOT NULL, "
    "error TEXT);\n"
    "CREATE TABLE IF NOT EXISTS cached_files (path TEXT PRIMARY KEY, etag TEXT);\n"
    "CREATE INDEX IF NOT EXISTS idx_nodes_path ON nodes(path);\n"
    // Rows by their folder, so a listing costs the folder's size rather than
    // the cache's. An index on an expression of the path: existing rows keep
    // their meaning and nothing needs rewriting.
    "CREATE INDEX IF NOT EXISTS idx_nodes_folder ON nodes(rtrim(path, replace(path, '/', '')));";

}  // namespace

CacheStore::CacheStore(fs::path cache_dir, std::unique_ptr<StoreConnection> conn)
    : cache_dir_(std::move(cache_dir)),
      conn_(std::move(conn)),
      nodes_(conn_.get()),
      pins_(conn_.get()),
      copies_(conn_.get(), cache_dir_ / "files"),
      sweep_(conn_.get(), copies_) {}

Result<CacheStore> open_store(const fs::path& cache_dir) {
  std::error_code ec;
  fs::create_directories(cache_dir / "files", ec);
  if (ec) return std::unexpected(system_error(ec));

  auto db = sqlite::Database::open(cache_dir / "drive.db");
  if (!db) return std::unexpected(std::move(db.error()).com_contexto("open sqlite"));
  // On failure the connection closes when `db` goes out of scope.
  if (auto r = db->execute_batch(kSchema); !r) return store_sql::fail(r);

  auto conn = std::make_unique<StoreConnection>(std::move(*db));
  return CacheStore(cache_dir, std::move(conn));
}

Result<void> CacheStore::delete_subtree(std::string_view path) const {
  const std::string one(path);
  return sweep_.delete_subtrees(std::span<const std::string>(&one, 1));
}

}  // namespace drive_core
