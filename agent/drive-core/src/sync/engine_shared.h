#pragma once
// The state every copy of a `DriveEngine` shares. Private to the engine's
// own files.

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>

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
  // Pins whose folder the service did not find on the last cycle: dropped
  // only when the next cycle does not find it either.
  std::mutex missing_pins_mutex;
  std::unordered_set<std::string> missing_pins;  // guarded by missing_pins_mutex
};

inline std::shared_ptr<spdlog::logger> sync_log() { return base::logger("drive_core::sync"); }

}  // namespace drive_core
