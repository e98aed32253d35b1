// The change-sync loop: the change feed every 30 seconds, then the offline
// copy of every pinned folder; a growing back-off after failed cycles.

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "agent/drive-core/src/api/errors.h"
#include "agent/drive-core/src/sync/drive_path.h"
#include "agent/drive-core/src/sync/engine.h"
#include "agent/drive-core/src/sync/engine_shared.h"
#include "base/pool_bloqueio.h"

namespace drive_core {

namespace {

Result<ChangesResponse> fetch_changes_page(const ApiClient& api,
                                           const std::optional<std::string>& cursor) {
  auto request = api.request("GET", endpoint_url(api.base_url(), "changes"),
                             api.timeouts().request);
  request.consulta = {{"limit", std::to_string(kPageSize)}};
  if (cursor) request.consulta.emplace_back("cursor", *cursor);
  auto reply = api.http().enviar(request);
  if (!reply) return std::unexpected(std::move(reply.error()));
  return api_read_changes_envelope(*reply);
}

}  // namespace

// The loop owns its own copy of the engine, so it outlives whoever started it.
Task<void> DriveEngine::sync_loop_task(DriveEngine engine) {
  const auto& shared = *engine.shared_;
  std::uint32_t streak = 0;
  auto& status = shared.status;
  for (;;) {
    if (shared.stopped.load() || engine.is_revoked()) co_return;
    bool failed = false;
    status.set_syncing("Verificando alterações");
    auto pass = co_await engine.sync_changes();
    if (pass) {
      engine.shared_->online.store(true);
      status.mark_synced();
      failed = !co_await engine.sync_pins();
    } else {
      const Erro& error = pass.error();
      engine.note_error(error);
      engine.shared_->online.store(false);
      status.set_error(error.mensagem());
      sync_log()->error("sync changes failed: {}", error.mensagem());
      failed = true;
    }

    std::chrono::seconds delay = kSyncPeriod;
    if (failed) {
      ++streak;
      const auto exponent = std::min<std::uint32_t>(streak, 5);
      delay = std::min<std::chrono::seconds>(std::chrono::seconds(5) * (1 << exponent), kMaxBackoff);
      sync_log()->debug("sync error streak={}, retrying in {}s", streak, delay.count());
    } else {
      streak = 0;
    }
    co_await shared.options.sleeper->dormir(delay);
  }
}

Task<void> DriveEngine::run_sync_loop() { return sync_loop_task(*this); }

bool DriveEngine::note_missing_pin(const std::string& pin, bool missing) {
  std::lock_guard lock(shared_->missing_pins_mutex);
  if (!missing) {
    shared_->missing_pins.erase(pin);
    return true;
  }
  // The second miss in a row confirms it; the pin is then dropped, and a
  // new pin of the same folder starts afresh.
  if (shared_->missing_pins.erase(pin) > 0) return true;
  shared_->missing_pins.insert(pin);
  return false;
}

Task<bool> DriveEngine::sync_pins() {
  auto pins = co_await list_pinned();
  // A failed read of the pins skips their refresh for this cycle only.
  if (!pins) co_return true;
  bool all_good = true;
  for (const auto& pin : *pins) {
    shared_->status.set_syncing(fmt::format("Atualizando a cópia offline de {}", pin));
    auto copied = co_await offline_copy(pin);
    const bool missing = copied && *copied == OfflineOutcome::pin_gone;
    if (!note_missing_pin(pin, missing)) {
      // One "not found" may be a proxy's error page or a rename caught half
      // way; the copies stay until the next cycle says the same.
      sync_log()->warn("pinned folder {} was not found; keeping its offline copy until the "
                       "next check", pin);
      shared_->status.mark_synced();
      continue;
    }
    if (missing) {
      // Gone on two cycles running: deleted or moved away on the service,
      // and keeping the pin would fail every cycle from now on.
      sync_log()->warn("dropping pin of {}: the folder no longer exists", pin);
      if (auto r = co_await unpin_folder(pin); !r) {
        sync_log()->warn("could not drop pin of {}: {}", pin, r.error().mensagem());
      }
      shared_->status.mark_synced();
      continue;
    }
    if (copied) {
      shared_->status.mark_synced();
      continue;
    }
    const Erro& error = copied.error();
    sync_log()->error("pinned sync failed for {}: {}", pin, error.mensagem());
    note_error(error);
    shared_->status.set_error(fmt::format("Falha ao atualizar a cópia offline: {}", error.mensagem()));
    all_good = false;
  }
  co_return all_good;
}

Task<Result<void>> DriveEngine::sync_changes() {
  auto api = shared_->api;
  auto store = shared_->store;
  auto read_cursor = [store] { return store->get_cursor(); };
  auto stored = co_await base::run_blocking(std::move(read_cursor));
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  std::optional<std::string> cursor = std::move(*stored);

  for (int page = 0; page < kMaxChangePages; ++page) {
    auto fetch = [api, cursor] { return fetch_changes_page(*api, cursor); };
    auto reply = co_await base::run_blocking(std::move(fetch));
    if (!reply) co_return std::unexpected(std::move(reply.error()));

    std::vector<DriveNode> accepted;
    accepted.reserve(reply->nodes.size());
    for (auto& node : reply->nodes) {
      if (auto valid = validate_node_path(node.path); !valid) {
        sync_log()->warn("skipping changed node with {}", valid.error().mensagem());
        continue;
      }
      accepted.push_back(std::move(node));
    }
    if (auto written = co_await write_nodes(std::move(accepted)); !written) co_return written;

    if (reply->cursor) {
      if (!cursor || *reply->cursor != *cursor || !reply->has_more) {
        auto save = [store, c = *reply->cursor] { return store->set_cursor(c); };
        if (auto r = co_await base::run_blocking(std::move(save)); !r) co_return r;
      } else {
        co_return base::falha("changes cursor did not advance");
      }
    }
    if (!reply->has_more) co_return Result<void>();
    cursor = reply->cursor;
  }
  co_return base::falha("changes feed exceeded 100 pages");
}

}  // namespace drive_core
