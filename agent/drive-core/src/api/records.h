#pragma once
// The Drive API's records. Every reply body of the API is an `ApiEnvelope`;
// nodes are also what the cache stores (as the JSON text that
// `drive_node_to_json` writes).
//
// Drive paths are segments joined by "/", without a leading "/"; the root is
// the empty text. The records carry the service's paths as they come.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace drive_core {

struct DriveNode {
  std::string name;
  std::string path;
  std::string type;  // exactly "folder" marks a folder; anything else is a file
  std::optional<std::string> entity_type;
  std::optional<std::string> entity_id;
  std::optional<std::string> mime_type;
  std::optional<std::int64_t> size;
  std::optional<std::string> etag;
  std::optional<std::string> updated_at;
  std::optional<std::string> created_at;
  bool read_only = false;
  std::optional<std::string> content_url;

  bool is_folder() const { return type == "folder"; }

  friend bool operator==(const DriveNode&, const DriveNode&) = default;
};

// `T` is `DriveNode`, `TreeResponse`, `ChangesResponse` or `nlohmann::json`.
template <class T>
struct ApiEnvelope {
  bool success = false;
  std::optional<std::string> message;
  std::optional<T> data;
};

struct TreeResponse {
  std::string path;
  std::vector<DriveNode> nodes;
  std::int64_t page = 0;
  std::int64_t per_page = 0;
  std::int64_t total = 0;
  bool has_more = false;
};

struct ChangesResponse {
  std::vector<DriveNode> nodes;
  std::optional<std::string> cursor;
  bool has_more = false;
};

}  // namespace drive_core
