#include "agent/drive-core/src/webdav/whatwg_path.h"

namespace drive_core {

std::optional<std::string> absolute_url_path(std::string_view) {
  return std::nullopt;
}

}  // namespace drive_core
