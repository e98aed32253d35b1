/*
 * Collects upload bytes in one buffer and hands full blocks to a blocking call that writes them
 * from a second buffer. The expected order is create, any number of appends, finish, then release.
 * Each call is awaited before the next, because one write at a time may use the second buffer.
 */
#include "agent/drive-core/src/webdav/upload_spool.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "base/pool_bloqueio.h"

namespace drive_core {

struct UploadSpool::State {
  int fd = -1;
  std::string gathered;  // only the spool's task touches it between calls
  std::string writing;   // only the blocking call touches it during a call

  // Runs when the last owner lets go, either the spool or a write still in progress, so the
  // descriptor is not closed under that write.
  ~State() {
    if (fd >= 0) ::close(fd);
  }
};

UploadSpool::UploadSpool(TempFileGuard guard, std::shared_ptr<State> state)
    : guard_(std::move(guard)), state_(std::move(state)) {}

boost::asio::awaitable<std::expected<UploadSpool, std::error_code>> UploadSpool::create(
    std::filesystem::path path) {
  // The guard owns the file from before it exists: a caller that abandons
  // the creation still has it removed.
  TempFileGuard guard(path);
  // Captures the path by value, so the blocking call does not depend on the coroutine's copy.
  auto open = [path]() -> std::expected<int, std::error_code> {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
    return fd;
  };
  auto fd = co_await base::run_blocking(std::move(open));
  if (!fd) co_return std::unexpected(fd.error());
  auto state = std::make_shared<State>();
  state->fd = *fd;
  state->gathered.reserve(kSpoolBlock);
  co_return UploadSpool(std::move(guard), std::move(state));
}

boost::asio::awaitable<std::expected<void, std::error_code>> UploadSpool::append(
    std::string_view bytes) {
  while (!bytes.empty()) {
    std::string& gathered = state_->gathered;
    // Fills the block exactly. With 200000 bytes gathered and 100000 arriving, 62144 complete the
    // 262144-byte block, which is written, and 37856 start the next one.
    std::size_t take = std::min(bytes.size(), kSpoolBlock - gathered.size());
    gathered.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
    if (gathered.size() == kSpoolBlock) {
      if (auto written = co_await write_gathered(); !written) co_return written;
    }
  }
  co_return std::expected<void, std::error_code>{};
}

boost::asio::awaitable<std::expected<void, std::error_code>> UploadSpool::finish() {
  if (state_->gathered.empty()) co_return std::expected<void, std::error_code>{};
  co_return co_await write_gathered();
}

boost::asio::awaitable<std::expected<void, std::error_code>> UploadSpool::write_gathered() {
  // The full block moves to `writing`, and the buffer emptied by the previous write comes back
  // with its capacity. `writing` is cleared only on success, so no append may follow a failed
  // write.
  std::swap(state_->gathered, state_->writing);
  // Holds the shared state rather than `this`, since the spool can be moved or destroyed while the
  // call runs.
  auto write = [state = state_]() -> std::expected<void, std::error_code> {
    std::string_view rest = state->writing;
    while (!rest.empty()) {
      ssize_t n = ::write(state->fd, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(std::error_code(errno, std::system_category()));
      // Treated as an error because retrying a write that makes no progress could loop forever.
      // Short writes simply continue with the rest.
      if (n == 0) return std::unexpected(write_zero_error());
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    state->writing.clear();
    return {};
  };
  co_return co_await base::run_blocking(std::move(write));
}

}  // namespace drive_core
