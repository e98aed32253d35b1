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
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/drive-core/src/result.h"
#include "base/json_record.h"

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

// Reply bodies: exactly one envelope, in object or array form, surrounded by
// white space at most. `data`, when present, must read as the record.
Result<ApiEnvelope<DriveNode>> parse_node_envelope(std::string_view body);
Result<ApiEnvelope<TreeResponse>> parse_tree_envelope(std::string_view body);
Result<ApiEnvelope<ChangesResponse>> parse_changes_envelope(std::string_view body);
Result<ApiEnvelope<nlohmann::json>> parse_value_envelope(std::string_view body);

// A node from a parsed value (as the cache hands them back): an array in the
// array form, an object by its keys; any other kind is refused.
Result<DriveNode> drive_node_from_array(const nlohmann::json& value);
Result<DriveNode> drive_node_from_map(const nlohmann::json& object);
// Every value that reads as a node, in order; the others are dropped.
std::vector<DriveNode> drive_nodes_from_json(const std::vector<nlohmann::json>& values);
// Compact object with all twelve keys in declaration order, absent as null.
std::string drive_node_to_json(const DriveNode& node);

// `entity_id` takes any value: a string as it is, a number as the writer
// prints it, anything else as absent. Some services send numeric ids.
struct EntityIdReader {
  Result<std::optional<std::string>> operator()(const nlohmann::json& value) const;
};

}  // namespace drive_core

template <>
struct base::RegistroJson<drive_core::DriveNode> {
  using N = drive_core::DriveNode;
  static constexpr std::string_view nome = "DriveNode";
  static constexpr auto campos = std::tuple{
      base::obrigatorio("name", &N::name),
      base::obrigatorio("path", &N::path),
      base::obrigatorio("type", &N::type),
      base::opcional("entity_type", &N::entity_type),
      base::padrao("entity_id", &N::entity_id, drive_core::EntityIdReader{}),
      base::opcional("mime_type", &N::mime_type),
      base::opcional("size", &N::size),
      base::opcional("etag", &N::etag),
      base::opcional("updated_at", &N::updated_at),
      base::opcional("created_at", &N::created_at),
      base::padrao("read_only", &N::read_only),
      base::padrao("content_url", &N::content_url),
  };
};

template <class T>
struct base::RegistroJson<drive_core::ApiEnvelope<T>> {
  using E = drive_core::ApiEnvelope<T>;
  static constexpr std::string_view nome = "ApiEnvelope";
  static constexpr auto campos = std::tuple{
      base::obrigatorio("success", &E::success),
      base::opcional("message", &E::message),
      base::opcional("data", &E::data),
  };
};

template <>
struct base::RegistroJson<drive_core::TreeResponse> {
  using R = drive_core::TreeResponse;
  static constexpr std::string_view nome = "TreeResponse";
  static constexpr auto campos = std::tuple{
      base::obrigatorio("path", &R::path),         base::obrigatorio("nodes", &R::nodes),
      base::obrigatorio("page", &R::page),         base::obrigatorio("per_page", &R::per_page),
      base::obrigatorio("total", &R::total),       base::obrigatorio("has_more", &R::has_more),
  };
};

template <>
struct base::RegistroJson<drive_core::ChangesResponse> {
  using R = drive_core::ChangesResponse;
  static constexpr std::string_view nome = "ChangesResponse";
  static constexpr auto campos = std::tuple{
      base::obrigatorio("nodes", &R::nodes),
      base::opcional("cursor", &R::cursor),
      base::obrigatorio("has_more", &R::has_more),
  };
};
