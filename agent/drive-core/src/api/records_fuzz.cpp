// fuzz-sources: agent/drive-core/src/api/records.cpp base/json_texto.cpp base/json_erro.cpp base/texto.cpp
// fuzz-libs: -lfmt
//
// Drive API reply bodies come from the network. Every reader must survive any
// bytes, and a node that reads must come back unchanged from the text the
// cache stores for it.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agent/drive-core/src/api/records.h"
#include "base/texto.h"

namespace {

bool all_utf8(const drive_core::DriveNode& n) {
  auto ok = [](const std::optional<std::string>& s) { return !s || base::utf8_valido(*s); };
  return base::utf8_valido(n.name) && base::utf8_valido(n.path) && base::utf8_valido(n.type) &&
         ok(n.entity_type) && ok(n.entity_id) && ok(n.mime_type) && ok(n.etag) &&
         ok(n.updated_at) && ok(n.created_at) && ok(n.content_url);
}

void check_round_trip(const drive_core::DriveNode& node) {
  if (!all_utf8(node)) return;  // the writer replaces such bytes by design
  const std::string text = drive_core::drive_node_to_json(node);
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(text);
  } catch (...) {
    std::abort();
  }
  auto back = drive_core::drive_node_from_array(value);
  if (!back || !(*back == node)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  if (auto node = drive_core::parse_node_envelope(body); node && node->data) {
    check_round_trip(*node->data);
  }
  if (auto tree = drive_core::parse_tree_envelope(body); tree && tree->data) {
    for (const auto& n : tree->data->nodes) check_round_trip(n);
  }
  (void)drive_core::parse_changes_envelope(body);
  (void)drive_core::parse_value_envelope(body);
  return 0;
}
