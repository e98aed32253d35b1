#pragma once
// The cache's copy of the Drive's tree: one row per node, stored as the JSON
// text the records' writer produced, and the change-feed position it is
// current to.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/drive-core/src/cache/store_connection.h"
#include "agent/drive-core/src/result.h"

namespace drive_core {

class NodeTable {
 public:
  explicit NodeTable(StoreConnection* conn) : conn_(conn) {}

  // Change-feed position.
  Result<std::optional<std::string>> get_cursor() const;
  Result<void> set_cursor(std::string_view cursor) const;

  Result<void> upsert_node(std::string_view path, std::string_view node_json) const;
  // Writes many (path, node JSON) pairs in one transaction: one commit for a
  // whole listing page instead of one per row. On a failure the pairs before
  // the failing one stay written and its error is returned.
  Result<void> upsert_nodes(std::span<const std::pair<std::string, std::string>> nodes) const;
  Result<std::optional<nlohmann::json>> node_by_path(std::string_view path) const;
  // Direct children of a folder (trailing "/" ignored), folders first, then by
  // name in byte order.
  Result<std::vector<nlohmann::json>> list_children(std::string_view folder) const;

 private:
  StoreConnection* conn_;  // owned by the store
};

}  // namespace drive_core
