#include "agent/drive-core/src/cache/store.h"

#include <algorithm>
#include <system_error>

#include "agent/drive-core/src/config/atomic_file.h"
#include "base/cripto.h"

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

constexpr std::string_view kGetCursor = "SELECT value FROM sync_state WHERE key = 'cursor'";
constexpr std::string_view kSetCursor =
    "INSERT OR REPLACE INTO sync_state (key, value) VALUES ('cursor', ?1)";
constexpr std::string_view kUpsertNode =
    "INSERT INTO nodes (path, name, node_type, entity_type, entity_id, etag, size, mime_type, "
    "updated_at, json)\n"
    "             VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)\n"
    "             ON CONFLICT(path) DO UPDATE SET\n"
    "               name=excluded.name, node_type=excluded.node_type, "
    "entity_type=excluded.entity_type,\n"
    "               entity_id=excluded.entity_id, etag=excluded.etag, size=excluded.size,\n"
    "               mime_type=excluded.mime_type, updated_at=excluded.updated_at, "
    "json=excluded.json";
constexpr std::string_view kNodeByPath = "SELECT json FROM nodes WHERE path = ?1";

// Subtree tests are byte-wise ranges, not LIKE: LIKE ignores ASCII case and
// would read "_" and "%" inside a stored path as wildcards. With BINARY
// collation the paths that begin with "P/" are exactly those in ["P/", "P0"),
// "0" being the byte after "/".
// A path's folder prefix: everything up to and including its last "/" (the
// characters after it, none of them "/", are trimmed); "" at the top level.
// Written exactly as in idx_nodes_folder, so the index serves it.
constexpr std::string_view kListChildren =
    "SELECT json FROM nodes WHERE rtrim(path, replace(path, '/', '')) = ?1 "
    "ORDER BY node_type DESC, name ASC";
constexpr std::string_view kCachedInSubtree =
    "SELECT path FROM cached_files WHERE path = ?1 OR (path >= ?2 AND path < ?3)";
constexpr std::string_view kDeleteNodesInSubtree =
    "DELETE FROM nodes WHERE path = ?1 OR (path >= ?2 AND path < ?3)";
constexpr std::string_view kDeleteCachedInSubtree =
    "DELETE FROM cached_files WHERE path = ?1 OR (path >= ?2 AND path < ?3)";
constexpr std::string_view kPin =
    "INSERT OR REPLACE INTO pinned_paths (path, pinned_at) VALUES (?1, datetime('now'))";
// A pin of the root (the empty path) covers everything.
constexpr std::string_view kIsPinned =
    "SELECT 1 FROM pinned_paths WHERE path = '' OR ?1 = path OR "
    "(?1 >= path || '/' AND ?1 < path || '0') LIMIT 1";
// Whether a fresh copy of ?1 downloaded at etag ?2 may enter the cache: its
// node is stored with that etag and a pin covers it (as in kIsPinned).
constexpr std::string_view kCopyStillWanted =
    "SELECT 1 FROM nodes WHERE path = ?1 AND etag IS ?2 AND EXISTS "
    "(SELECT 1 FROM pinned_paths WHERE path = '' OR ?1 = path OR "
    "(?1 >= path || '/' AND ?1 < path || '0'))";
constexpr std::string_view kListPins = "SELECT path FROM pinned_paths ORDER BY pinned_at";
constexpr std::string_view kUnpin = "DELETE FROM pinned_paths WHERE path = ?1";
constexpr std::string_view kMovePins =
    "UPDATE OR REPLACE pinned_paths SET path = ?4 || substr(path, length(?1) + 1) "
    "WHERE path = ?1 OR (path >= ?2 AND path < ?3)";
constexpr std::string_view kAllPins = "SELECT path FROM pinned_paths";
constexpr std::string_view kAllCached = "SELECT path FROM cached_files";
constexpr std::string_view kDeleteCached = "DELETE FROM cached_files WHERE path = ?1";
constexpr std::string_view kCachedEtag = "SELECT etag FROM cached_files WHERE path = ?1";
constexpr std::string_view kCommitCached =
    "INSERT OR REPLACE INTO cached_files (path, etag) VALUES (?1, ?2)";

// Bounds of the paths strictly below `path`: ["path/", "path0").
struct SubtreeBounds {
  std::string lower;
  std::string upper;
};

SubtreeBounds subtree_bounds(std::string_view path) {
  return {std::string(path) + "/", std::string(path) + "0"};
}

bool covers(std::string_view pin, std::string_view path) {
  if (pin.empty()) return true;  // the root's pin
  return path == pin || (path.size() > pin.size() && path.starts_with(pin) &&
                         path[pin.size()] == '/');
}

Result<nlohmann::json> parse_json(std::string_view text) {
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(Erro(e.what()));
  }
}

template <class T>
std::unexpected<Erro> fail(Result<T>& r) {
  return std::unexpected(std::move(r.error()));
}

Erro not_text_error(std::string_view column) {
  return Erro(std::string("column ") + std::string(column) + " does not hold text");
}

// Binds ?1 to the path and ?2, ?3 to the bounds of its subtree.
Result<void> bind_subtree(sqlite::Statement& st, std::string_view path) {
  const auto bounds = subtree_bounds(path);
  if (auto r = st.bind_text(1, path); !r) return r;
  if (auto r = st.bind_text(2, bounds.lower); !r) return r;
  return st.bind_text(3, bounds.upper);
}

// Column 0 of every row as text; the first row that is not text fails.
Result<std::vector<std::string>> read_paths(sqlite::Statement& st) {
  std::vector<std::string> paths;
  for (;;) {
    auto row = st.step();
    if (!row) return fail(row);
    if (!*row) return paths;
    if (!st.column_is_text(0)) return std::unexpected(not_text_error("path"));
    paths.push_back(st.column_text(0));
  }
}

std::optional<std::string> string_member(const nlohmann::json& value, const char* key) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::int64_t> size_member(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find("size");
  if (it == value.end()) return std::nullopt;
  if (it->is_number_unsigned()) {
    const auto n = it->get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(n);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return std::nullopt;
}

bool is_regular_file_no_follow(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(fs::symlink_status(p, ec));
}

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

// Creates the two-digit folder of `hashed` and runs `write` to put the file
// there. Removing another copy empties and deletes its bucket folder, which may
// be this one, between the two steps; the folder is then made again.
template <class Write>
Result<void> place_in_bucket(const fs::path& hashed, Write write) {
  constexpr int kAttempts = 5;
  Result<void> outcome;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    std::error_code ec;
    fs::create_directories(hashed.parent_path(), ec);
    if (ec) return std::unexpected(system_error(ec));
    outcome = write();
    if (outcome || fs::exists(hashed.parent_path(), ec)) return outcome;
  }
  return outcome;
}

}  // namespace

CacheStore::CacheStore(fs::path cache_dir, std::unique_ptr<Connection> conn)
    : cache_dir_(std::move(cache_dir)),
      files_dir_(cache_dir_ / "files"),
      conn_(std::move(conn)) {}

Result<CacheStore> open_store(const fs::path& cache_dir) {
  std::error_code ec;
  fs::create_directories(cache_dir / "files", ec);
  if (ec) return std::unexpected(system_error(ec));

  auto db = sqlite::Database::open(cache_dir / "drive.db");
  if (!db) return std::unexpected(std::move(db.error()).com_contexto("open sqlite"));
  // On failure the connection closes when `db` goes out of scope.
  if (auto r = db->execute_batch(kSchema); !r) return fail(r);

  auto conn = std::make_unique<CacheStore::Connection>(std::move(*db));
  return CacheStore(cache_dir, std::move(conn));
}

Result<std::optional<std::string>> CacheStore::get_cursor() const {
  std::lock_guard lock(conn_->mutex);
  auto st = conn_->db.prepare_cached(kGetCursor);
  if (!st) return fail(st);
  auto row = st->step();
  if (!row) return fail(row);
  if (!*row) return std::optional<std::string>();
  if (!st->column_is_text(0)) return std::unexpected(not_text_error("value"));
  return std::optional<std::string>(st->column_text(0));
}

Result<void> CacheStore::set_cursor(std::string_view cursor) const {
  std::lock_guard lock(conn_->mutex);
  auto st = conn_->db.prepare_cached(kSetCursor);
  if (!st) return fail(st);
  if (auto r = st->bind_text(1, cursor); !r) return r;
  return st->execute();
}

Result<void> CacheStore::upsert_node(std::string_view path, std::string_view node_json) const {
  auto value = parse_json(node_json);
  if (!value) return fail(value);

  std::lock_guard lock(conn_->mutex);
  auto st = conn_->db.prepare_cached(kUpsertNode);
  if (!st) return fail(st);
  const Result<void> binds[] = {
      st->bind_text(1, path),
      st->bind_text(2, string_member(*value, "name").value_or("")),
      st->bind_text(3, string_member(*value, "type").value_or("")),
      st->bind_optional_text(4, string_member(*value, "entity_type")),
      st->bind_optional_text(5, string_member(*value, "entity_id")),
      st->bind_optional_text(6, string_member(*value, "etag")),
      st->bind_optional_int(7, size_member(*value)),
      st->bind_optional_text(8, string_member(*value, "mime_type")),
      st->bind_optional_text(9, string_member(*value, "updated_at")),
      st->bind_text(10, node_json),
  };
  for (const auto& b : binds) {
    if (!b) return b;
  }
  return st->execute();
}

Result<void> CacheStore::upsert_nodes(
    std::span<const std::pair<std::string, std::string>> nodes) const {
  if (nodes.empty()) return {};
  // Parsed outside the lock; a bad text ends the batch at that pair.
  std::vector<nlohmann::json> values;
  values.reserve(nodes.size());
  std::optional<Erro> parse_error;
  for (const auto& [path, text] : nodes) {
    auto value = parse_json(text);
    if (!value) {
      parse_error = std::move(value.error());
      break;
    }
    values.push_back(std::move(*value));
  }

  std::lock_guard lock(conn_->mutex);
  if (auto r = conn_->db.execute_batch("BEGIN IMMEDIATE"); !r) return r;
  auto write_one = [&](std::size_t i) -> Result<void> {
    const auto& [path, text] = nodes[i];
    const auto& value = values[i];
    auto st = conn_->db.prepare_cached(kUpsertNode);
    if (!st) return fail(st);
    const Result<void> binds[] = {
        st->bind_text(1, path),
        st->bind_text(2, string_member(value, "name").value_or("")),
        st->bind_text(3, string_member(value, "type").value_or("")),
        st->bind_optional_text(4, string_member(value, "entity_type")),
        st->bind_optional_text(5, string_member(value, "entity_id")),
        st->bind_optional_text(6, string_member(value, "etag")),
        st->bind_optional_int(7, size_member(value)),
        st->bind_optional_text(8, string_member(value, "mime_type")),
        st->bind_optional_text(9, string_member(value, "updated_at")),
        st->bind_text(10, text),
    };
    for (const auto& b : binds) {
      if (!b) return b;
    }
    return st->execute();
  };
  Result<void> outcome;
  for (std::size_t i = 0; i < values.size(); ++i) {
    outcome = write_one(i);
    if (!outcome) break;
  }
  if (outcome && parse_error) outcome = std::unexpected(std::move(*parse_error));
  // The rows written before a failure are kept, as row-by-row writes would.
  if (auto r = conn_->db.execute_batch("COMMIT"); !r) {
    // A failed statement may already have ended the transaction; its own
    // error says more than the commit's.
    (void)conn_->db.execute_batch("ROLLBACK");
    return outcome ? r : outcome;
  }
  return outcome;
}

Result<std::optional<nlohmann::json>> CacheStore::node_by_path(std::string_view path) const {
  std::string text;
  {
    std::lock_guard lock(conn_->mutex);
    auto st = conn_->db.prepare_cached(kNodeByPath);
    if (!st) return fail(st);
    if (auto r = st->bind_text(1, path); !r) return fail(r);
    auto row = st->step();
    if (!row) return fail(row);
    if (!*row) return std::optional<nlohmann::json>();
    if (!st->column_is_text(0)) return std::unexpected(not_text_error("json"));
    text = st->column_text(0);
  }
  auto value = parse_json(text);
  if (!value) return fail(value);
  return std::optional<nlohmann::json>(std::move(*value));
}

Result<std::vector<nlohmann::json>> CacheStore::list_children(std::string_view folder) const {
  const bool root = folder.empty();
  std::string trimmed(folder);
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
  const std::string prefix = root ? std::string() : trimmed + "/";

  std::vector<std::string> texts;
  {
    std::lock_guard lock(conn_->mutex);
    auto st = conn_->db.prepare_cached(kListChildren);
    if (!st) return fail(st);
    if (auto r = st->bind_text(1, prefix); !r) return fail(r);
    for (;;) {
      auto row = st->step();
      if (!row) return fail(row);
      if (!*row) break;
      if (!st->column_is_text(0)) return std::unexpected(not_text_error("json"));
      texts.push_back(st->column_text(0));
    }
  }

  // The row's key chose it; the node's own path must agree.
  std::vector<nlohmann::json> children;
  for (const auto& text : texts) {
    auto value = parse_json(text);
    if (!value) return fail(value);
    const std::string path = string_member(*value, "path").value_or("");
    bool direct;
    if (root) {
      direct = path.find('/') == std::string::npos;
    } else {
      direct = path.size() > prefix.size() && path.starts_with(prefix) &&
               path.find('/', prefix.size()) == std::string::npos;
    }
    if (direct) children.push_back(std::move(*value));
  }
  return children;
}

Result<void> CacheStore::delete_subtree(std::string_view path) const {
  const std::string one(path);
  return delete_subtrees(std::span<const std::string>(&one, 1));
}

Result<void> CacheStore::delete_subtrees(std::span<const std::string> paths) const {
  if (paths.empty()) return {};
  std::vector<std::string> cached;
  {
    std::lock_guard lock(conn_->mutex);
    auto deleted = in_transaction(conn_->db, [&]() -> Result<void> {
      for (const auto& path : paths) {
        {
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
    if (auto r = remove_cached_file(p); !r) return r;
  }
  return {};
}

Result<void> CacheStore::pin(std::string_view path) const {
  std::lock_guard lock(conn_->mutex);
  auto st = conn_->db.prepare_cached(kPin);
  if (!st) return fail(st);
  if (auto r = st->bind_text(1, path); !r) return r;
  return st->execute();
}

Result<bool> CacheStore::is_pinned(std::string_view path) const {
  std::lock_guard lock(conn_->mutex);
  auto st = conn_->db.prepare_cached(kIsPinned);
  if (!st) return fail(st);
  if (auto r = st->bind_text(1, path); !r) return fail(r);
  return st->step();
}

Result<std::vector<std::string>> CacheStore::list_pins() const {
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

Result<void> CacheStore::unpin(std::string_view path) const {
  std::vector<std::string> to_drop;
  {
    std::lock_guard lock(conn_->mutex);
    auto unpinned = in_transaction(conn_->db, [&]() -> Result<void> {
      {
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
  for (const auto& c : to_drop) {
    if (auto r = remove_cached_file(c); !r) return r;
  }
  return {};
}

Result<void> CacheStore::move_pins(std::string_view from, std::string_view to) const {
  std::lock_guard lock(conn_->mutex);
  auto st = conn_->db.prepare_cached(kMovePins);
  if (!st) return fail(st);
  if (auto r = bind_subtree(*st, from); !r) return r;
  if (auto r = st->bind_text(4, to); !r) return r;
  return st->execute();
}

Result<std::optional<std::string>> CacheStore::cached_etag(std::string_view path) const {
  std::lock_guard lock(conn_->mutex);
  auto st = conn_->db.prepare_cached(kCachedEtag);
  if (!st) return fail(st);
  if (auto r = st->bind_text(1, path); !r) return fail(r);
  auto row = st->step();
  if (!row) return fail(row);
  if (!*row || st->column_is_null(0)) return std::optional<std::string>();
  if (!st->column_is_text(0)) return std::unexpected(not_text_error("etag"));
  return std::optional<std::string>(st->column_text(0));
}

fs::path CacheStore::hashed_file_path(std::string_view path) const {
  const std::string h = base::sha256_hex(path);
  return files_dir_ / h.substr(0, 2) / h;
}

std::optional<fs::path> CacheStore::legacy_file_path(std::string_view path) const {
  std::string name;
  for (char c : path) {
    if (c == '/') {
      name += "__";
    } else {
      name += c;
    }
  }
  // Only one plain name directly in `files`: anything that could climb out of
  // it or name another place (a drive letter, a UNC prefix, a stream) is not
  // a copy of ours, and moving or deleting it could hit a user's file.
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  if (name.find_first_of(std::string_view("\\:\0", 3)) != std::string::npos) {
    return std::nullopt;
  }
  fs::path candidate = files_dir_ / name;
  if (candidate.parent_path() != files_dir_) return std::nullopt;
  return candidate;
}

Result<std::optional<fs::path>> CacheStore::cached_file_path(std::string_view path) const {
  fs::path hashed = hashed_file_path(path);
  std::error_code ec;
  if (fs::exists(hashed, ec)) return std::optional<fs::path>(hashed);

  const auto legacy = legacy_file_path(path);
  // A two-digit name such as "ab" is also a folder of the hashed layout; only
  // a regular file can be an older copy.
  if (!legacy || !is_regular_file_no_follow(*legacy)) return std::optional<fs::path>();

  if (auto r = place_in_bucket(hashed, [&] {
        std::error_code rename_error;
        fs::rename(*legacy, hashed, rename_error);
        if (!rename_error) return Result<void>();
        return replace_file_with_copy(hashed, *legacy);
      });
      !r) {
    return fail(r);
  }
  if (is_regular_file_no_follow(*legacy)) {
    fs::remove(*legacy, ec);
    if (ec) return std::unexpected(system_error(ec));
  }
  return std::optional<fs::path>(hashed);
}

bool CacheStore::is_cached(std::string_view path) const {
  auto found = cached_file_path(path);
  return found && found->has_value();
}

Result<std::optional<fs::path>> CacheStore::commit_cached_file(
    std::string_view path, const fs::path& downloaded,
    const std::optional<std::string>& etag) const {
  const fs::path hashed = hashed_file_path(path);
  // Never written in place: a reader, or the next start after a crash, must
  // not take a half-written file for a cached copy. The staged copy sits in
  // its bucket folder, which therefore stays while it waits.
  fs::path staged;
  if (auto r = place_in_bucket(hashed, [&]() -> Result<void> {
        auto made = stage_copy_beside(hashed, downloaded);
        if (!made) return fail(made);
        staged = std::move(*made);
        return {};
      });
      !r) {
    return fail(r);
  }

  // The check, the rename and the row go together under the lock, so a
  // delete, move, upload or unpin either comes first and the copy is
  // dropped, or comes after and finds the copy to remove.
  Result<bool> placed = false;
  {
    std::lock_guard lock(conn_->mutex);
    placed = [&]() -> Result<bool> {
      {
        auto st = conn_->db.prepare_cached(kCopyStillWanted);
        if (!st) return fail(st);
        if (auto r = st->bind_text(1, path); !r) return fail(r);
        if (auto r = st->bind_optional_text(2, etag); !r) return fail(r);
        auto row = st->step();
        if (!row || !*row) return row;
      }
      std::error_code ec;
      fs::rename(staged, hashed, ec);
      if (ec) return std::unexpected(system_error(ec));
      auto st = conn_->db.prepare_cached(kCommitCached);
      if (!st) return fail(st);
      if (auto r = st->bind_text(1, path); !r) return fail(r);
      if (auto r = st->bind_optional_text(2, etag); !r) return fail(r);
      if (auto r = st->execute(); !r) return fail(r);
      return true;
    }();
  }
  if (!placed || !*placed) {
    std::error_code ignored;
    fs::remove(staged, ignored);
    fs::remove(hashed.parent_path(), ignored);  // only once the folder is empty
  }
  if (!placed) return fail(placed);
  if (!*placed) return std::optional<fs::path>();
  return std::optional<fs::path>(hashed);
}

Result<void> CacheStore::remove_cached_file(std::string_view path) const {
  std::vector<fs::path> candidates{hashed_file_path(path)};
  if (auto legacy = legacy_file_path(path); legacy && is_regular_file_no_follow(*legacy)) {
    candidates.push_back(*legacy);
  }
  for (const auto& file : candidates) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(file, ec))) continue;
    fs::remove(file, ec);
    if (ec) return std::unexpected(system_error(ec));
    if (file.parent_path() != files_dir_) {
      fs::remove(file.parent_path(), ec);  // only succeeds once the folder is empty
    }
  }
  return {};
}

Result<std::uint64_t> CacheStore::offline_size() const {
  std::error_code ec;
  if (!fs::exists(files_dir_, ec)) return std::uint64_t{0};
  // Links are neither followed nor counted: a link out of the cache must not
  // make another folder's files count as ours. Copies removed while the walk
  // runs (an unpin on another thread) simply stop counting.
  const auto vanished = [](const std::error_code& e) {
    return e == std::errc::no_such_file_or_directory;
  };
  std::uint64_t total = 0;
  std::vector<fs::path> folders{files_dir_};
  while (!folders.empty()) {
    const fs::path folder = std::move(folders.back());
    folders.pop_back();
    fs::directory_iterator it(folder, ec);
    if (ec) {
      if (vanished(ec) && folder != files_dir_) continue;
      return std::unexpected(system_error(ec));
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      const auto status = it->symlink_status(ec);
      if (ec) {
        if (vanished(ec)) continue;
        return std::unexpected(system_error(ec));
      }
      if (fs::is_directory(status)) {
        folders.push_back(it->path());
      } else if (fs::is_regular_file(status)) {
        const auto size = fs::file_size(it->path(), ec);
        if (ec) {
          if (vanished(ec)) continue;
          return std::unexpected(system_error(ec));
        }
        total += size;
      }
    }
    if (ec) return std::unexpected(system_error(ec));
  }
  return total;
}

}  // namespace drive_core
