#pragma once
// The real Drive engine over the stand-in service on loopback: what the tests
// that serve or mount the Drive over WebDAV start before each test.

#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "agent/drive-core/src/api/client.h"
#include "agent/drive-core/src/cache/store.h"
#include "agent/drive-core/src/result.h"
#include "agent/drive-core/src/sync/engine.h"
#include "tests/support/drive_api.h"
#include "tests/support/servico_local.h"

namespace drive_core::testing {

struct EngineOverService {
  std::unique_ptr<lexoria::teste::ServicoLocal> service;
  std::shared_ptr<lexoria::teste::DriveApiLocal> drive;
  std::shared_ptr<DriveEngine> engine;
};

// Starts the service on an ephemeral port, requiring `token`, with the Drive
// API installed and its tree empty, and an engine on a new cache store in
// `cache_dir` that calls it with that token.
inline Result<EngineOverService> start_engine_over_service(
    const std::string& token, const std::filesystem::path& cache_dir,
    EngineOptions options = {}) {
  EngineOverService started;
  auto service = lexoria::teste::ServicoLocal::iniciar();
  if (!service) return std::unexpected(std::move(service.error()));
  started.service = std::move(*service);
  started.service->exigir_token(token);
  started.drive = lexoria::teste::DriveApiLocal::install(*started.service);
  auto store = open_store(cache_dir);
  if (!store) return std::unexpected(std::move(store.error()));
  started.engine = std::make_shared<DriveEngine>(ApiClient(started.drive->base_url(), token),
                                                 std::move(*store), std::move(options));
  return started;
}

}  // namespace drive_core::testing
