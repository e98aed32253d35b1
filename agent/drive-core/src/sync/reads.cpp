// File reads for the WebDAV server: stat, lookup, open_for_read, and the
// download of a file's content into a private temporary file.

#include <atomic>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "agent/drive-core/src/api/errors.h"
#include "agent/drive-core/src/sync/drive_path.h"
#include "agent/drive-core/src/sync/engine.h"
#include "agent/drive-core/src/sync/engine_shared.h"
#include "base/pool_bloqueio.h"

namespace drive_core {

namespace fs = std::filesystem;

namespace {

Result<DriveNode> node_from_value(const nlohmann::json& value) {
  if (value.is_array()) return drive_node_from_array(value);
  return drive_node_from_map(value);
}

// Fetches the content and checks that it arrived whole. A reply cut short
// without a Content-Length looks complete to the transfer itself, so the
// count is checked against the announced length, else the node's size.
Result<void> download_blocking(const ApiClient& api, const DriveNode& node, const fs::path& dest,
                               const std::atomic<bool>* cancel) {
  base::OpcoesDownload options;
  // A reply that runs past the node's size is not that file: stop it there
  // rather than fill the disk.
  if (node.size && *node.size >= 0) options.limite_bytes = static_cast<std::uint64_t>(*node.size);
  auto got = api_download_to_file(api, node, dest, api.timeouts().transfer,
                                  options, cancel);
  if (!got) return std::unexpected(std::move(got.error()));
  const int status = got->cabeca.status;
  if (status == 401) return std::unexpected(to_error(AuthExpired{}));
  if (!got->sucesso()) {
    return base::falha(fmt::format("download failed: {}", base::exibir_status(status)));
  }
  std::optional<std::uint64_t> expected = got->cabeca.tamanho;
  if (!expected && node.size && *node.size >= 0) expected = static_cast<std::uint64_t>(*node.size);
  if (expected && got->bytes != *expected) {
    return base::falha(fmt::format("download incomplete: {} of {} bytes for {}", got->bytes,
                                   *expected, node.path));
  }
  return {};
}

}  // namespace

Task<Result<void>> DriveEngine::download_node(const DriveNode& node, const fs::path& dest) {
  auto api = shared_->api;
  auto create = [dest] { return create_private_file(dest); };
  if (auto created = co_await base::run_blocking(std::move(create)); !created) {
    co_return created;
  }
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto fetch = [api, node, dest, cancel] {
    auto done = download_blocking(*api, node, dest, cancel.get());
    // An abandoned download may have reopened its file after the reader
    // that gave up on it removed it.
    if (!done || cancel->load()) {
      std::error_code ignored;
      fs::remove(dest, ignored);
    }
    return done;
  };
  co_return co_await base::run_blocking(std::move(fetch), cancel);
}

Task<Result<DriveNode>> DriveEngine::stat(std::string path) {
  if (auto valid = validate_folder_path(path); !valid) {
    co_return std::unexpected(std::move(valid.error()));
  }
  auto store = shared_->store;
  auto read = [store, path] { return store->node_by_path(path); };
  if (shared_->online.load()) {
    auto node = co_await api_resolve(shared_->api, path);
    if (!node) {
      // The first moments of an outage, before anything marks the engine
      // offline: a service that cannot be reached leaves the stored node
      // as the best answer, so the offline copy still opens. One that says
      // the item is gone, or the token revoked, is believed.
      if (is_not_found(node.error()) || is_auth_expired(node.error())) co_return node;
      auto row = co_await base::run_blocking(read);
      if (!row || !*row) co_return node;
      auto stored = node_from_value(**row);
      if (!stored) co_return node;
      co_return stored;
    }
    if (auto valid = validate_node_path(node->path); !valid) {
      co_return std::unexpected(std::move(valid.error()));
    }
    auto record = [store, n = *node] { return store->upsert_node(n.path, drive_node_to_json(n)); };
    if (auto r = co_await base::run_blocking(std::move(record)); !r) {
      co_return std::unexpected(std::move(r.error()));
    }
    co_return node;
  }
  auto row = co_await base::run_blocking(std::move(read));
  if (!row) co_return std::unexpected(std::move(row.error()));
  if (!*row) co_return base::falha(fmt::format("file metadata is not cached: {}", path));
  co_return node_from_value(**row);
}

Task<Result<std::optional<DriveNode>>> DriveEngine::lookup(std::string path) {
  auto node = co_await stat(path);
  if (node) co_return std::optional<DriveNode>(std::move(*node));
  if (is_not_found(node.error())) co_return std::optional<DriveNode>();
  if (shared_->online.load()) co_return std::unexpected(std::move(node.error()));
  if (node.error().mensagem().find("not cached") != std::string::npos) {
    co_return std::optional<DriveNode>();
  }
  co_return std::unexpected(std::move(node.error()));
}

Task<Result<LocalFile>> DriveEngine::open_for_read(std::string path) {
  if (auto valid = validate_folder_path(path); !valid) {
    co_return std::unexpected(std::move(valid.error()));
  }
  // The root, however it is spelt, is never a file.
  if (trim_trailing_slash(path).empty()) co_return base::falha("path is a directory");
  auto store = shared_->store;
  auto read = [store, path] { return store->node_by_path(path); };
  auto row = co_await base::run_blocking(std::move(read));
  if (!row) co_return std::unexpected(std::move(row.error()));
  if (*row) {
    auto stored = node_from_value(**row);
    if (!stored) co_return std::unexpected(std::move(stored.error()));
    if (stored->is_folder()) co_return base::falha("path is a directory");
  }

  auto find_copy = [store, path] { return store->cached_file_path(path); };
  auto copy = co_await base::run_blocking(std::move(find_copy));
  if (!copy) co_return std::unexpected(std::move(copy.error()));
  auto copy_etag = [store, path] { return store->cached_etag(path); };
  std::optional<std::string> cached_etag;
  if (*copy) {
    auto etag = co_await base::run_blocking(std::move(copy_etag));
    if (!etag) co_return std::unexpected(std::move(etag.error()));
    cached_etag = std::move(*etag);
  }

  // Offline the copy is all there is, whatever its age.
  if (!shared_->online.load()) {
    if (*copy) co_return LocalFile(**copy, false, cached_etag);
    co_return base::falha(fmt::format("offline and file not cached: {}", path));
  }
  auto resolved = co_await api_resolve(shared_->api, path);
  if (!resolved) {
    // A service that cannot be reached leaves the copy as the best answer;
    // one that says the file is gone, or the token revoked, is believed.
    const Erro& error = resolved.error();
    if (*copy && !is_not_found(error) && !is_auth_expired(error)) {
      co_return LocalFile(**copy, false, cached_etag);
    }
    co_return std::unexpected(std::move(resolved.error()));
  }
  if (resolved->is_folder()) co_return base::falha("path is a directory");
  // Online a copy is served only while it is the service's current version:
  // an older one would be sent under the new ETag, and a save based on it
  // would overwrite a colleague's newer version.
  if (*copy && cached_etag == resolved->etag) co_return LocalFile(**copy, false, cached_etag);

  // The guard owns the temporary file from before it exists, so every way
  // out (an error, the caller abandoning the read) removes it.
  LocalFile guard(temp_download_path(), true, resolved->etag);
  if (auto url = download_url(shared_->api->base_url(), *resolved); !url) {
    co_return std::unexpected(std::move(url.error()));
  }
  if (auto done = co_await download_node(*resolved, guard.path()); !done) {
    co_return std::unexpected(std::move(done.error()));
  }

  auto pinned_check = [store, path] { return store->is_pinned(path); };
  auto pinned = co_await base::run_blocking(std::move(pinned_check));
  if (!pinned) co_return std::unexpected(std::move(pinned.error()));
  if (!*pinned) co_return guard;

  auto commit = [store, path, temp = guard.path(), etag = resolved->etag] {
    return store->commit_cached_file(path, temp, etag);
  };
  auto committed = co_await base::run_blocking(std::move(commit));
  if (!committed) {
    auto drop = [g = std::move(guard)]() mutable { LocalFile gone = std::move(g); };
    co_await base::run_blocking(std::move(drop));
    co_return std::unexpected(std::move(committed.error()));
  }
  // The cache did not take the copy (the file changed or went away while it
  // came): the download itself is still what the reader asked for.
  if (!*committed) co_return guard;
  auto drop = [g = std::move(guard)]() mutable { LocalFile gone = std::move(g); };
  co_await base::run_blocking(std::move(drop));
  co_return LocalFile(**committed, false, resolved->etag);
}

}  // namespace drive_core
