/*
 * Binds JSON text and values to the Drive records. The parse functions and node readers name the
 * type and leave the work to base's reader, which goes by the RegistroJson field tables;
 * EntityIdReader is the custom step for the id field, and drive_node_to_json writes a node back as
 * text.
 */
#include "agent/drive-core/src/api/records.h"

#include "base/json_writer.h"

namespace drive_core {

Result<std::optional<std::string>> EntityIdReader::operator()(
    const nlohmann::json& value) const {
  if (value.is_string()) return std::optional<std::string>(value.get<std::string>());
  // Tested before is_number(), which is also true for floats. An integer such as 42 falls to
  // dump() and gives "42"; null, booleans, arrays and objects give an empty optional without an
  // error.
  if (value.is_number_float()) {
    return std::optional<std::string>(base::json::decimal_curto(value.get<double>()));
  }
  if (value.is_number()) return std::optional<std::string>(value.dump());
  return std::optional<std::string>();
}

Result<ApiEnvelope<DriveNode>> parse_node_envelope(std::string_view body) {
  return base::ler_json<ApiEnvelope<DriveNode>>(body);
}

Result<ApiEnvelope<TreeResponse>> parse_tree_envelope(std::string_view body) {
  return base::ler_json<ApiEnvelope<TreeResponse>>(body);
}

Result<ApiEnvelope<ChangesResponse>> parse_changes_envelope(std::string_view body) {
  return base::ler_json<ApiEnvelope<ChangesResponse>>(body);
}

Result<ApiEnvelope<nlohmann::json>> parse_value_envelope(std::string_view body) {
  return base::ler_json<ApiEnvelope<nlohmann::json>>(body);
}

Result<DriveNode> drive_node_from_array(const nlohmann::json& value) {
  return base::ler_json_valor<DriveNode>(value);
}

Result<DriveNode> drive_node_from_map(const nlohmann::json& object) {
  return base::ler_json_valor<DriveNode>(object);
}

std::vector<DriveNode> drive_nodes_from_json(const std::vector<nlohmann::json>& values) {
  std::vector<DriveNode> nodes;
  for (const auto& value : values) {
    if (auto node = drive_node_from_array(value)) nodes.push_back(std::move(*node));
  }
  return nodes;
}

std::string drive_node_to_json(const DriveNode& node) { return base::escrever_json(node); }

}  // namespace drive_core
