#pragma once
// The state every copy of a `DriveEngine` shares. Private to the engine's
// own files.

#include <atomic>
#include <filesystem>
#include <memory>

#include "agent/drive-core/src/sync/engine.h"
#include "base/log.h"

namespace drive_core {

struct DriveEngine::Shared {
  Shared(ApiClient client, CacheStore cache, EngineOptions opts);

  // Never changed after creation; each does its own locking.
  const std::shared_ptr<const ApiClient> api;
  const std::shared_ptr<const CacheStore> store;
  // Plain loads and stores: no other data is published through them.
  std::atomic<bool> online{true};
  std::atomic<bool> revoked{false};
  std::atomic<bool> stopped{false};
  mutable SyncStatus status;
  const EngineOptions options;
  std::filesystem::path temp_dir;
};

inline std::shared_ptr<spdlog::logger> sync_log() { return base::logger("drive_core::sync"); }

}  // namespace drive_core
