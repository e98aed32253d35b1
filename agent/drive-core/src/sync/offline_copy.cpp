// Offline copy of a pinned folder: list the folder and everything below it,
// then download each file whose local copy is missing or outdated.

#include <string>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "agent/drive-core/src/api/errors.h"
#include "agent/drive-core/src/sync/drive_path.h"
#include "agent/drive-core/src/sync/engine.h"
#include "agent/drive-core/src/sync/engine_shared.h"
#include "base/pool_bloqueio.h"

namespace drive_core {

// Folds the outcomes of offline_copy into a plain result: pin_gone turns into a NotFound error, so
// a caller can test it with is_not_found, and done turns into success.
Task<Result<void>> DriveEngine::sync_offline_folder(std::string path) {
  auto outcome = co_await offline_copy(std::move(path));
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  if (*outcome == OfflineOutcome::pin_gone) co_return std::unexpected(to_error(NotFound{}));
  co_return Result<void>();
}

// Works in two phases. The whole tree is listed before the first download, so a listing error ends
// the copy with nothing fetched, while a file that fails is noted and the loop goes on to the
// next.
Task<Result<DriveEngine::OfflineOutcome>> DriveEngine::offline_copy(std::string path) {
  if (auto valid = validate_folder_path(path); !valid) {
    co_return std::unexpected(std::move(valid.error()));
  }
  auto& status = shared_->status;
  const std::string label = path.empty() ? "Drive" : path;
  std::vector<std::string> stack{path};
  // A service that lists a folder inside itself (a path repeating an
  // ancestor) must not make the walk go round for ever.
  std::unordered_set<std::string> visited{std::string(trim_trailing_slash(path))};
  std::vector<DriveNode> files;
  // Counts finished listings. While it is still zero, the folder being listed is the pinned one
  // itself.
  std::uint64_t folders = 0;

  while (!stack.empty()) {
    std::string folder = std::move(stack.back());
    stack.pop_back();
    auto children = co_await refresh_folder(folder);
    if (!children) {
      // A not-found answer means a lost pin just for the first listing. A subfolder that vanishes
      // after its parent was listed ends the copy with the ordinary error below.
      if (folders == 0 && is_not_found(children.error())) co_return OfflineOutcome::pin_gone;
      co_return std::unexpected(std::move(children.error()));
    }
    ++folders;
    status.set_progress(fmt::format("Lendo {}: {} pastas, {} arquivos", label, folders, files.size()),
                        0, 0);
    for (auto& child : *children) {
      if (child.type == "file") {
        files.push_back(std::move(child));
      } else if (visited.insert(child.path).second) {
        // The path was marked as visited on being pushed, not on being popped, so a folder named
        // twice in one listing sits on the stack once.
        stack.push_back(child.path);
      } else {
        sync_log()->warn("skipping folder {} already walked", child.path);
      }
    }
  }

  const std::uint64_t total = files.size();
  std::vector<std::string> failures;
  for (std::uint64_t i = 0; i < total; ++i) {
    const DriveNode& file = files[i];
    // The index is the number of files already dealt with: two files show 0/2, then 1/2, and 2/2
    // comes after the loop.
    status.set_progress(fmt::format("{} — {}", label, file.name), i, total);
    if (auto cached = co_await cache_file(file); !cached) {
      sync_log()->error("failed to cache {}: {}", file.path, cached.error().mensagem());
      failures.push_back(fmt::format("{}: {}", file.path, cached.error().mensagem()));
    }
  }
  status.set_progress(fmt::format("{}: concluído", label), total, total);
  if (!failures.empty()) {
    // With five failures the message counts 5 but spells out three, which keeps the text short.
    const std::size_t shown = std::min<std::size_t>(failures.size(), 3);
    std::string joined;
    for (std::size_t i = 0; i < shown; ++i) {
      if (i > 0) joined += "; ";
      joined += failures[i];
    }
    // A plain message: a 401 on one file must not read as a revocation.
    co_return base::falha(
        fmt::format("{} arquivo(s) não ficaram offline: {}", failures.size(), joined));
  }
  co_return OfflineOutcome::done;
}

// Success does not promise a new copy: the local one may be current, or the store may decline the
// download.
Task<Result<void>> DriveEngine::cache_file(const DriveNode& node) {
  auto store = shared_->store;
  const std::string path = node.path;
  auto present = [store, path] { return store->is_cached(path); };
  if (co_await base::run_blocking(std::move(present))) {
    // Without an etag there is nothing to compare, so an existing copy is kept.
    if (!node.etag) co_return Result<void>();
    auto read_etag = [store, path] { return store->cached_etag(path); };
    auto cached = co_await base::run_blocking(std::move(read_etag));
    if (!cached) co_return std::unexpected(std::move(cached.error()));
    // A copy stored without an etag fails this test and is fetched again.
    if (*cached && **cached == *node.etag) co_return Result<void>();
    sync_log()->info("etag mismatch for {}, re-downloading", path);
  }

  // Owns the temporary path before the file exists, so the early returns below clean up too.
  LocalFile guard(temp_download_path(), true);
  if (auto url = download_url(shared_->api->base_url(), node); !url) {
    co_return std::unexpected(std::move(url.error()));
  }
  if (auto done = co_await download_node(node, guard.path()); !done) co_return done;
  auto commit = [store, path, temp = guard.path(), etag = node.etag] {
    return store->commit_cached_file(path, temp, etag);
  };
  auto committed = co_await base::run_blocking(std::move(commit));
  // Releases the temporary file on the blocking pool, before the commit result is examined, so the
  // three outcomes below share this step.
  auto drop = [g = std::move(guard)]() mutable { LocalFile gone = std::move(g); };
  co_await base::run_blocking(std::move(drop));
  if (!committed) co_return std::unexpected(std::move(committed.error()));
  if (!*committed) {
    // Deleted, moved, replaced or unpinned while it downloaded; the next
    // cycle copies whatever stands there then.
    sync_log()->info("not caching {}: it changed while downloading", path);
    co_return Result<void>();
  }
  sync_log()->info("cached {}", path);
  co_return Result<void>();
}

}  // namespace drive_core
