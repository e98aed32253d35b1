// Folder refresh and listing.

#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "agent/drive-core/src/sync/drive_path.h"
#include "agent/drive-core/src/sync/engine.h"
#include "agent/drive-core/src/sync/engine_shared.h"
#include "base/pool_bloqueio.h"

namespace drive_core {

namespace {

// Fetches one page and blocks until the reply is in, so `refresh_folder` runs it through
// `run_blocking` instead of calling it from the coroutine.
Result<TreeResponse> fetch_tree_page(const ApiClient& api, const std::string& folder,
                                     std::uint32_t page) {
  auto request = api.request("GET", endpoint_url(api.base_url(), "tree"),
                             api.timeouts().request);
  // Pages count from 1, and the root folder is sent as an empty path.
  request.consulta = {{"path", folder},
                      {"page", std::to_string(page)},
                      {"per_page", std::to_string(kPageSize)}};
  auto reply = api.http().enviar(request);
  if (!reply) return std::unexpected(std::move(reply.error()));
  return api_read_tree_envelope(*reply);
}

}  // namespace

// Stores one page of nodes as JSON rows keyed by path. An empty page returns at once, without a
// trip to the blocking pool.
Task<Result<void>> DriveEngine::write_nodes(std::vector<DriveNode> nodes) {
  if (nodes.empty()) co_return Result<void>();
  auto store = shared_->store;
  const bool grouped = shared_->options.group_page_writes;
  // The call holds its own store handle and nodes and does not capture `this`, so the work on the
  // other thread does not reach into the engine object.
  auto call = [store, grouped, nodes = std::move(nodes)]() -> Result<void> {
    std::vector<std::pair<std::string, std::string>> rows;
    rows.reserve(nodes.size());
    for (const auto& node : nodes) rows.emplace_back(node.path, drive_node_to_json(node));
    if (grouped) return store->upsert_nodes(rows);
    // Row by row, the first failure ends the loop and the rows before it stay written.
    for (const auto& [path, json] : rows) {
      if (auto r = store->upsert_node(path, json); !r) return r;
    }
    return {};
  };
  co_return co_await base::run_blocking(std::move(call));
}

// Stores each page before asking for the next, and removes vanished children only after the last
// page. A failure midway therefore leaves the earlier pages in the cache and deletes nothing,
// since a child not seen yet may be on a later page.
Task<Result<std::vector<DriveNode>>> DriveEngine::refresh_folder(std::string path) {
  if (auto valid = validate_folder_path(path); !valid) {
    co_return std::unexpected(std::move(valid.error()));
  }
  auto api = shared_->api;
  auto store = shared_->store;
  std::vector<DriveNode> result;
  std::unordered_set<std::string> listed;
  for (std::uint32_t page = 1;; ++page) {
    auto fetch = [api, path, page] { return fetch_tree_page(*api, path, page); };
    auto reply = co_await base::run_blocking(std::move(fetch));
    if (!reply) co_return std::unexpected(std::move(reply.error()));

    // A node that is not a direct child of this folder would be stored, and
    // later served, as if it were one.
    std::vector<DriveNode> accepted;
    accepted.reserve(reply->nodes.size());
    for (auto& node : reply->nodes) {
      if (!validate_node_path(node.path) || !is_direct_child(path, node.path)) {
        sync_log()->warn("skipping node {} listed in folder {}: not a direct child", node.path,
                         path);
        continue;
      }
      accepted.push_back(std::move(node));
    }
    // `accepted` is passed as a copy because its nodes are still needed for the result below.
    if (auto written = co_await write_nodes(accepted); !written) {
      co_return std::unexpected(std::move(written.error()));
    }
    for (auto& node : accepted) {
      // The path must be recorded before the move on the next line empties the node.
      listed.insert(node.path);
      result.push_back(std::move(node));
    }
    if (!reply->has_more) break;
    // A service that always answers has_more would keep this going (and
    // growing) for ever; no real folder comes near this many pages.
    if (const auto most = shared_->options.max_tree_pages; page >= most) {
      co_return base::falha(fmt::format("tree listing of {} exceeded {} pages", path, most));
    }
  }

  auto read_children = [store, path] { return store->list_children(path); };
  auto cached = co_await base::run_blocking(std::move(read_children));
  if (!cached) co_return std::unexpected(std::move(cached.error()));
  std::vector<std::string> stale;
  // Whatever is cached here but was not listed is stale; after an empty listing that is every
  // child with a readable path. Rows without a string path are left alone.
  for (const auto& child : *cached) {
    if (!child.is_object()) continue;
    auto it = child.find("path");
    if (it == child.end() || !it->is_string()) continue;
    std::string child_path = it->get<std::string>();
    if (listed.contains(child_path)) continue;
    sync_log()->info("pruning stale cached node {}", child_path);
    stale.push_back(std::move(child_path));
  }
  if (!stale.empty()) {
    auto prune = [store, stale = std::move(stale)] { return store->delete_subtrees(stale); };
    if (auto r = co_await base::run_blocking(std::move(prune)); !r) {
      co_return std::unexpected(std::move(r.error()));
    }
  }
  // Reached only when fetching, storing and pruning all worked; an earlier return leaves the flag
  // as it was.
  shared_->online.store(true);
  co_return result;
}

// Answers from the store alone, with no request and no change to the online flag or the status.
Task<Result<std::vector<DriveNode>>> DriveEngine::cached_children(std::string path) {
  if (auto valid = validate_folder_path(path); !valid) {
    co_return std::unexpected(std::move(valid.error()));
  }
  auto store = shared_->store;
  auto call = [store, path] { return store->list_children(path); };
  auto values = co_await base::run_blocking(std::move(call));
  if (!values) co_return std::unexpected(std::move(values.error()));
  co_return drive_nodes_from_json(*values);
}

Task<Result<std::vector<DriveNode>>> DriveEngine::list_folder(std::string path) {
  // A bad path is the caller's fault, not a sign that the service is gone.
  if (auto valid = validate_folder_path(path); !valid) {
    co_return std::unexpected(std::move(valid.error()));
  }
  // Once offline, listings stop asking the service until a `refresh_folder` succeeds. An empty
  // cache then gives an empty list, not an error.
  if (!shared_->online.load()) co_return co_await cached_children(path);
  auto refreshed = co_await refresh_folder(path);
  if (refreshed) co_return refreshed;

  // Refers into `refreshed`, which must stay intact until the last return.
  const Erro& error = refreshed.error();
  sync_log()->warn("online tree refresh failed for {}: {}", path, error.mensagem());
  note_error(error);
  shared_->online.store(false);
  shared_->status.set_error(fmt::format("Drive sem conexão: {}", error.mensagem()));
  auto cached = co_await cached_children(path);
  if (!cached) co_return cached;
  // An empty cache after a failed refresh gives the refresh error, so that an unreachable folder
  // is not mistaken for an empty one.
  if (!cached->empty()) co_return cached;
  co_return refreshed;
}

}  // namespace drive_core
