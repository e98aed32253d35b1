/*
 * Builds the state that engine copies share and answers the questions that need only its flags or
 * the cache store. Store queries run on the blocking pool, each holding its own reference to the
 * store. The rest is the life of a temporary download: a fresh name is made, the file is created
 * privately under it, and leftovers from earlier runs are swept when an engine is constructed.
 */
#include "agent/drive-core/src/sync/engine.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "agent/drive-core/src/api/errors.h"
#include "agent/drive-core/src/sync/engine_shared.h"
#include "base/cripto.h"
#include "base/pool_bloqueio.h"

namespace drive_core {

namespace fs = std::filesystem;

DriveEngine::DriveEngine(ApiClient api, CacheStore store, EngineOptions options)
    : shared_(std::make_shared<Shared>(std::move(api), std::move(store), std::move(options))) {
  // The sweep comes after the shared state is built, because that is where the temporary folder is
  // settled.
  remove_stale_downloads(shared_->temp_dir);
}

// Members are initialised in the order the struct declares them, so the status takes its clock
// before the options are moved away. Declaring the options ahead of the status would leave it
// reading a moved-from clock.
DriveEngine::Shared::Shared(ApiClient client, CacheStore cache, EngineOptions opts)
    : api(std::make_shared<const ApiClient>(std::move(client))),
      store(std::make_shared<const CacheStore>(std::move(cache))),
      status(opts.unix_clock),
      options(std::move(opts)) {
  if (options.temp_dir.empty()) {
    std::error_code ec;
    temp_dir = fs::temp_directory_path(ec);
    if (ec) temp_dir = "/tmp";
  } else {
    temp_dir = options.temp_dir;
  }
}

bool DriveEngine::is_online() const { return shared_->online.load(); }
bool DriveEngine::is_revoked() const { return shared_->revoked.load(); }
void DriveEngine::stop() { shared_->stopped.store(true); }

// Nothing here lowers the flag again, so one expired sign-in passed to this method marks every
// copy of the engine.
void DriveEngine::note_error(const Erro& error) {
  if (is_auth_expired(error)) shared_->revoked.store(true);
}

StatusSnapshot DriveEngine::status_snapshot() const { return shared_->status.snapshot(); }
SyncStatus& DriveEngine::status() const { return shared_->status; }
const ApiClient& DriveEngine::api() const { return *shared_->api; }
const CacheStore& DriveEngine::store() const { return *shared_->store; }
fs::path DriveEngine::cache_folder() const { return shared_->store->cache_dir(); }

Task<Result<std::vector<std::string>>> DriveEngine::list_pinned() {
  // The local copy of the pointer keeps the store alive while the work waits on the pool, even if
  // the last engine goes meanwhile. The methods below do the same, and none touches the engine
  // after its wait.
  auto store = shared_->store;
  auto call = [store] { return store->list_pins(); };
  co_return co_await base::run_blocking(std::move(call));
}

Task<Result<void>> DriveEngine::unpin_folder(std::string path) {
  auto store = shared_->store;
  auto call = [store, path] { return store->unpin(path); };
  co_return co_await base::run_blocking(std::move(call));
}

Task<Result<std::string>> DriveEngine::offline_usage_text() {
  auto store = shared_->store;
  auto call = [store] { return store->offline_size(); };
  auto size = co_await base::run_blocking(std::move(call));
  if (!size) co_return std::unexpected(std::move(size.error()));
  // The qualified name picks the free function that formats a size; unqualified, it would find
  // this method.
  co_return drive_core::offline_usage_text(*size);
}

Task<bool> DriveEngine::is_read_only(std::string path) {
  auto store = shared_->store;
  auto call = [store, path] { return store->node_by_path(path); };
  auto row = co_await base::run_blocking(std::move(call));
  // Three cases end here: the store failed, it has no such node, or the row is not a JSON object.
  // A missing or non-boolean mark gives false just below, so a caller cannot tell a failed lookup
  // from a writable node.
  if (!row || !*row || !(*row)->is_object()) co_return false;
  auto it = (*row)->find("read_only");
  if (it == (*row)->end() || !it->is_boolean()) co_return false;
  co_return it->get<bool>();
}

// Only a name is made; no file exists until something creates it.
fs::path DriveEngine::temp_download_path() const {
  return shared_->temp_dir / (std::string(kTempDownloadPrefix) + base::uuid_v4());
}

namespace {

// Taken while the program starts: a download file older than this belongs
// to an earlier run, which can no longer be using it.
const fs::file_time_type kProcessStart = fs::file_time_type::clock::now();

// "lexoria-drive-" and a hyphenated UUID (8-4-4-4-12 lower-case hex digits),
// the name `temp_download_path` gives; the WebDAV server's upload spools
// share the prefix but not this form.
bool is_download_name(std::string_view name) {
  if (!name.starts_with(kTempDownloadPrefix)) return false;
  name.remove_prefix(kTempDownloadPrefix.size());
  // 32 hex digits and 4 hyphens. The groups of 8, 4, 4, 4 and 12 put the hyphens at indexes 8, 13,
  // 18 and 23.
  if (name.size() != 36) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

}  // namespace

// A folder that cannot be opened ends the sweep without an error, and a file that cannot be
// removed is left behind, so neither stops an engine from being constructed.
void remove_stale_downloads(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (const auto& entry : it) {
    if (!is_download_name(entry.path().filename().string())) continue;
    std::error_code type_ec;
    // Only our own plain files: a folder or a link of that name is not a
    // download of ours.
    if (!fs::is_regular_file(entry.symlink_status(type_ec))) continue;
    // Another engine of this process (a re-pairing) may be writing it.
    const auto written = fs::last_write_time(entry.path(), type_ec);
    // In doubt the file stays: one whose time cannot be read, or that was written at the very
    // moment of the process start, is kept.
    if (type_ec || written >= kProcessStart) continue;
    std::error_code ignored;
    fs::remove(entry.path(), ignored);
  }
}

Result<void> create_private_file(const fs::path& path) {
  // Exclusive creation fails if the name is already taken, even by a link, so the bytes never land
  // in a file someone else opened up. The mode applies from the first moment, leaving no gap in
  // which others could read it. The descriptor is closed at once, so whoever writes the content
  // opens the path again.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    return std::unexpected(Erro(std::error_code(errno, std::system_category()).message())
                               .com_contexto(fmt::format("create download {}", path.string())));
  }
  ::close(fd);
  return {};
}

}  // namespace drive_core
