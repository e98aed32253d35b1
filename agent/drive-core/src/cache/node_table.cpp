/*
 * Keeps Drive nodes in the SQLite table `nodes`, one row per path, and the sync cursor in
 * `sync_state`. A write parses the node's JSON, copies some members into columns for lookup and
 * sorting, and stores the text exactly as given. Reads rebuild the node from that text, not from
 * the columns. Methods hold the connection's mutex while they use a statement, and JSON is parsed
 * outside it so that other users of the connection wait less.
 */
#include "agent/drive-core/src/cache/node_table.h"

#include <cstdint>

namespace drive_core {

using namespace store_sql;

namespace {

constexpr std::string_view kGetCursor = "SELECT value FROM sync_state WHERE key = 'cursor'";
constexpr std::string_view kSetCursor =
    "INSERT OR REPLACE INTO sync_state (key, value) VALUES ('cursor', ?1)";
// Relies on a uniqueness constraint on `path`. A conflict updates the existing row in place, and
// the nine other columns are overwritten, so a member missing from the new JSON clears its old
// value instead of leaving it behind.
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

// A path's folder prefix: everything up to and including its last "/" (the
// characters after it, none of them "/", are trimmed); "" at the top level.
// Written exactly as in idx_nodes_folder, so the index serves it.
constexpr std::string_view kListChildren =
    "SELECT json FROM nodes WHERE rtrim(path, replace(path, '/', '')) = ?1 "
    "ORDER BY node_type DESC, name ASC";

// Turns the library's exception into an error result. Any valid JSON passes, even a bare number;
// the member helpers below then find nothing in it.
Result<nlohmann::json> parse_json(std::string_view text) {
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(Erro(e.what()));
  }
}

// A value that is not an object, a missing key and a member of another type give the same empty
// result. A numeric `entity_id` of 42 thus leaves its column null, while the stored JSON still
// holds the number.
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
  // Has to come before the signed test, because is_number_integer is also true for unsigned
  // values. The parser holds non-negative integers as unsigned, and 9223372036854775808 read as
  // signed would turn negative; here it gives none.
  if (it->is_number_unsigned()) {
    const auto n = it->get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(n);
  }
  // Negative integers end up here. Floating point sizes, even 3.0, fall through to none.
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return std::nullopt;
}

}  // namespace

Result<std::optional<std::string>> NodeTable::get_cursor() const {
  std::lock_guard lock(conn_->mutex);
  auto st = conn_->db.prepare_cached(kGetCursor);
  if (!st) return fail(st);
  auto row = st->step();
  if (!row) return fail(row);
  // No row means no cursor has been stored, which callers can tell apart from a failed read.
  if (!*row) return std::optional<std::string>();
  if (!st->column_is_text(0)) return std::unexpected(not_text_error("value"));
  return std::optional<std::string>(st->column_text(0));
}

Result<void> NodeTable::set_cursor(std::string_view cursor) const {
  std::lock_guard lock(conn_->mutex);
  auto st = conn_->db.prepare_cached(kSetCursor);
  if (!st) return fail(st);
  if (auto r = st->bind_text(1, cursor); !r) return r;
  return st->execute();
}

// The text is parsed before the database is touched, so bad JSON leaves the stored row as it was.
Result<void> NodeTable::upsert_node(std::string_view path, std::string_view node_json) const {
  auto value = parse_json(node_json);
  if (!value) return fail(value);

  std::lock_guard lock(conn_->mutex);
  auto st = conn_->db.prepare_cached(kUpsertNode);
  if (!st) return fail(st);
  // The binds run in order and the loop below returns the first failure. `name` and `type` fall
  // back to "", while the optional members become null. The strings built here are gone before
  // execute runs, so the statement must hold its own copies by then.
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

Result<void> NodeTable::upsert_nodes(
    std::span<const std::pair<std::string, std::string>> nodes) const {
  if (nodes.empty()) return {};
  // Parsed outside the lock; a bad text ends the batch at that pair.
  std::vector<nlohmann::json> values;
  values.reserve(nodes.size());
  // Held back until the pairs before the bad one are written. If the third of five texts is bad,
  // `values` holds two entries, those two rows are committed and the call still returns the parse
  // error; the last two pairs are not tried.
  std::optional<Erro> parse_error;
  for (const auto& [path, text] : nodes) {
    auto value = parse_json(text);
    if (!value) {
      parse_error = std::move(value.error());
      break;
    }
    values.push_back(std::move(*value));
  }

  // Held from BEGIN to COMMIT because the connection is shared: a statement from another thread in
  // between would become part of this transaction.
  std::lock_guard lock(conn_->mutex);
  // IMMEDIATE takes SQLite's write lock at once, so a competing writer shows up here, before a row
  // has been written.
  if (auto r = conn_->db.execute_batch("BEGIN IMMEDIATE"); !r) return r;
  // Index i fits both lists because parsing stops at the first bad text instead of skipping it.
  // The parameter order repeats upsert_node, so a change to the statement must be made in both.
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
  // A write error takes precedence, since it belongs to an earlier pair than the one that failed
  // to parse.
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

Result<std::optional<nlohmann::json>> NodeTable::node_by_path(std::string_view path) const {
  // Copied out so that the lock and the statement are released before parsing.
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

Result<std::vector<nlohmann::json>> NodeTable::list_children(std::string_view folder) const {
  // Decided on the argument before slashes are trimmed, so "/" is not the top level: it gives the
  // prefix "/". "Docs", "Docs/" and "Docs//" all give "Docs/".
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
    // Rows come with folders before files, since "folder" sorts after "file" and the order is
    // descending, then by name. The final list keeps this order.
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
    // One unreadable text fails the whole listing, so a caller does not mistake a partial list for
    // a complete one.
    if (!value) return fail(value);
    const std::string path = string_member(*value, "path").value_or("");
    bool direct;
    if (root) {
      direct = path.find('/') == std::string::npos;
    } else {
      // With the prefix "Docs/", "Docs/a.pdf" passes. "Docs/" itself fails the size test, and
      // "Docs/x/b" fails because another slash follows the prefix.
      direct = path.size() > prefix.size() && path.starts_with(prefix) &&
               path.find('/', prefix.size()) == std::string::npos;
    }
    if (direct) children.push_back(std::move(*value));
  }
  return children;
}

}  // namespace drive_core
