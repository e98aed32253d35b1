/*
 * Opens and writes files from coroutines by passing each blocking system call to
 * base::run_blocking and awaiting its result. run_blocking_fs yields a WritableFile, whose
 * write_all repeats write until the data is used up. The descriptor sits in a shared record that
 * each write also holds, so it closes only after the last holder lets go. TempFileGuard is
 * separate: it owns a path, not an open file.
 */
#include "agent/drive-core/src/fs_util/fs_util.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>
#include <utility>

#include "base/pool_bloqueio.h"

namespace drive_core {

namespace {

class WriteZeroCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "drive_core.io"; }
  std::string message(int) const override { return "write zero"; }
};

}  // namespace

std::error_code write_zero_error() {
  // An error_code keeps a pointer to its category and categories compare by address, so there must
  // be one object that outlives the codes.
  static const WriteZeroCategory category;
  // The value is 1 because an error_code of 0 would read as success.
  return {1, category};
}

struct WritableFile::Fd {
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { ::close(fd); }
  const int fd;
};

WritableFile::WritableFile(int fd) {
  // A negative descriptor leaves the record empty, and write and flush then report
  // bad_file_descriptor.
  if (fd >= 0) fd_ = std::make_shared<Fd>(fd);
}

asio::awaitable<std::expected<std::size_t, std::error_code>> WritableFile::write(
    std::span<const char> data) {
  if (!fd_) co_return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
  // Named rather than a temporary inside co_await: g++ 12 destroys such
  // temporaries twice.
  auto work = [fd = fd_, bytes = std::vector<char>(data.begin(), data.end())]()
      -> std::expected<std::size_t, std::error_code> {
    for (;;) {
      ssize_t n = ::write(fd->fd, bytes.data(), bytes.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      // EINTR means a signal arrived before any byte was written, so the same call is simply
      // repeated.
      if (errno != EINTR) return std::unexpected(std::error_code(errno, std::system_category()));
    }
  };
  co_return co_await base::run_blocking(std::move(work));
}

asio::awaitable<std::expected<void, std::error_code>> WritableFile::write_all(
    std::span<const char> data) {
  // Each round copies what is left when it starts, so `data` must stay alive until write_all has
  // finished. If 4 of 10 bytes are accepted, the next round sends the other 6. Empty data succeeds
  // without touching the file.
  while (!data.empty()) {
    auto n = co_await write(data);
    if (!n) co_return std::unexpected(n.error());
    // Without this check a write that accepts nothing would repeat forever.
    if (*n == 0) co_return std::unexpected(write_zero_error());
    data = data.subspan(*n);
  }
  co_return std::expected<void, std::error_code>{};
}

asio::awaitable<std::expected<void, std::error_code>> WritableFile::flush() {
  // Writes go straight to the kernel, so there is no buffer of ours to empty;
  // a closed file is the one thing that can fail here.
  if (!fd_) {
    co_return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
  }
  co_return std::expected<void, std::error_code>{};
}

asio::awaitable<std::expected<WritableFile, std::error_code>> run_blocking_fs(
    std::filesystem::path path) {
  auto work = [path = std::move(path)]() -> std::expected<WritableFile, std::error_code> {
        // The mode counts only when the file is created; an existing file is emptied but keeps its
        // permissions. O_CLOEXEC keeps the descriptor out of programs the process starts.
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                        0600);
        if (fd < 0) {
          return std::unexpected(std::error_code(errno, std::system_category()));
        }
        return WritableFile(fd);
      };
  co_return co_await base::run_blocking(std::move(work));
}

// The exchange leaves the other path empty for certain, which a plain move does not promise, so
// the source no longer deletes the file.
TempFileGuard::TempFileGuard(TempFileGuard&& other) noexcept
    : path_(std::exchange(other.path_, {})) {}

TempFileGuard& TempFileGuard::operator=(TempFileGuard&& other) noexcept {
  if (this != &other) {
    // The file guarded so far is deleted before the new path is taken over. Without the self
    // check, assigning a guard to itself would delete its own file.
    remove();
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

TempFileGuard::~TempFileGuard() { remove(); }

void TempFileGuard::remove() {
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove(path_, ignored);
  path_.clear();
}

}  // namespace drive_core
