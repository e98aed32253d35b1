/*
 * Supplies the shared pieces for subtree queries: binding a path with its bounds, and collecting
 * the paths a statement yields.
 */
#include "agent/drive-core/src/cache/store_connection.h"

namespace drive_core::store_sql {

namespace {

// Bounds of the paths strictly below `path`: ["path/", "path0").
struct SubtreeBounds {
  std::string lower;
  std::string upper;
};

// "A" gives ["A/", "A0"). The root gives ["/", "0"), which holds no Drive path, as none starts
// with a slash.
SubtreeBounds subtree_bounds(std::string_view path) {
  return {std::string(path) + "/", std::string(path) + "0"};
}

}  // namespace

Erro not_text_error(std::string_view column) {
  return Erro(std::string("column ") + std::string(column) + " does not hold text");
}

Result<void> bind_subtree(sqlite::Statement& st, std::string_view path) {
  const auto bounds = subtree_bounds(path);
  if (auto r = st.bind_text(1, path); !r) return r;
  if (auto r = st.bind_text(2, bounds.lower); !r) return r;
  return st.bind_text(3, bounds.upper);
}

// All or nothing: a failing step or a non-text row discards the paths read so far.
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

}  // namespace drive_core::store_sql
