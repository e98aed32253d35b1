#pragma once
// The values one server run builds at its start and shares with every
// connection task. They live as long as the run and its last connection, so
// locks never outlive a mount.

#include <cstdint>
#include <memory>
#include <string>

#include "agent/drive-core/src/sync/drive_ops.h"
#include "agent/drive-core/src/webdav/lock_table.h"

namespace drive_core {

struct ServerShared {
  std::shared_ptr<DriveOps> engine;
  std::string root_prefix;  // "/drive/<mount id>/Lexoria"
  std::string mount_id;
  std::shared_ptr<LockTable> locks;
  // The port the run listens on, which a request's Host must name; 0 when
  // unknown (the connection's own socket then tells).
  std::uint16_t port = 0;
};

}  // namespace drive_core
