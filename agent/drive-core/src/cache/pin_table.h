#pragma once
// The folders kept offline: one row per pinned path. A pin covers its folder
// and everything below it; the root's pin (the empty path) covers everything.

#include <string>
#include <string_view>
#include <vector>

#include "agent/drive-core/src/cache/store_connection.h"
#include "agent/drive-core/src/result.h"

namespace drive_core {

class PinTable {
 public:
  explicit PinTable(StoreConnection* conn) : conn_(conn) {}

  Result<void> pin(std::string_view path) const;
  Result<bool> is_pinned(std::string_view path) const;
  Result<std::vector<std::string>> list_pins() const;  // oldest first
  // Carries the pins of `from` and below it over to `to` after a move; a pin
  // already at the new place is kept once.
  Result<void> move_pins(std::string_view from, std::string_view to) const;

 private:
  StoreConnection* conn_;  // owned by the store
};

namespace store_sql {
// Whether a pin of `pin` covers `path`, by the byte-wise test the pin queries
// make.
bool covers(std::string_view pin, std::string_view path);
}  // namespace store_sql

}  // namespace drive_core
