#pragma once
// The values one server run builds at its start and shares with every
// connection task. They live as long as the run and its last connection, so
// locks never outlive a mount.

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
};

}  // namespace drive_core
