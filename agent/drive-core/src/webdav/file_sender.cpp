#include "agent/drive-core/src/webdav/file_sender.h"

#include <cerrno>
#include <fcntl.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "agent/drive-core/src/webdav/byte_ranges.h"
#include "agent/drive-core/src/webdav/headers.h"
#include "agent/drive-core/src/webdav/response_writer.h"
#include "base/pool_bloqueio.h"

namespace drive_core {

namespace {

// The first block is read together with the opening: for a small file or a
// range that is the whole transfer.
constexpr std::size_t kFirstBlock = 256 * 1024;

// The open file and the first block, shared with the blocking calls: a
// connection dropped while one runs (a stop, a client gone) leaves the call
// its file and buffer until it returns.
struct SendState {
  std::shared_ptr<ReadableFile> file = std::make_shared<ReadableFile>();
  std::unique_ptr<char[]> buffer;  // not zeroed: only bytes read are sent
  std::size_t buffer_size = 0;
};

std::error_code last_error() { return {errno, std::system_category()}; }

using Failure = std::pair<const char*, std::error_code>;

std::expected<std::size_t, std::error_code> read_at(const SendState& state,
                                                    std::uint64_t offset) {
  for (;;) {
    ssize_t n = ::pread(state.file->fd, state.buffer.get(), state.buffer_size,
                        static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(last_error());
  }
}

Erro io_error(std::string_view what, const std::error_code& ec) {
  return Erro(fmt::format("{}: {}", what, ec.message()));
}

// What the opening learnt: the size, the range asked for, where the bytes
// to send start and how many there are, and the first block once read.
struct Opened {
  std::uint64_t size = 0;
  RangeOutcome outcome;
  std::uint64_t offset = 0;
  std::uint64_t count = 0;
  std::optional<std::expected<std::size_t, std::error_code>> first;  // none: not read yet
  bool local = false;  // the file lies on a local file system
};

// Measures the open file and sizes the first block for the bytes asked for.
std::expected<Opened, Failure> measure(SendState& state, const std::optional<std::string>& range) {
  struct stat st {};
  if (::fstat(state.file->fd, &st) != 0) return std::unexpected(Failure{"measure file", last_error()});
  Opened opened;
  opened.size = static_cast<std::uint64_t>(st.st_size);
  opened.outcome = range ? parse_range(*range, opened.size) : RangeOutcome{};
  const bool ranged = opened.outcome.kind == RangeOutcome::Kind::satisfiable;
  opened.offset = ranged ? opened.outcome.start : 0;
  opened.count = ranged ? opened.outcome.end - opened.outcome.start + 1 : opened.size;
  if (opened.outcome.kind != RangeOutcome::Kind::unsatisfiable) {
    state.buffer_size = static_cast<std::size_t>(std::min<std::uint64_t>(opened.count, kFirstBlock));
    state.buffer = std::make_unique_for_overwrite<char[]>(state.buffer_size);
  }
  return opened;
}

// Local disks and memory: a path they resolve from the kernel's cache and
// pages already in it are served without waiting. A FUSE or network file
// system may make even a cached open or a measurement wait for its peer.
bool on_local_file_system(int fd) {
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case EXT4_SUPER_MAGIC:  // ext2, ext3 and ext4 alike
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
    case TMPFS_MAGIC:
      return true;
    default:
      return false;
  }
}

// The folders a file was opened from on the blocking pool and found to lie
// on a local file system: files there are opened in place from then on.
class LocalFolders {
 public:
  bool contains(const std::string& folder) const {
    std::lock_guard lock(mutex_);
    return folders_.contains(folder);
  }
  void add(std::string folder) {
    std::lock_guard lock(mutex_);
    if (folders_.size() >= kMaxFolders) folders_.clear();
    folders_.insert(std::move(folder));
  }

 private:
  static constexpr std::size_t kMaxFolders = 256;
  mutable std::mutex mutex_;
  std::unordered_set<std::string> folders_;  // guarded by mutex_
};

LocalFolders& local_folders() {
  static LocalFolders folders;
  return folders;
}

// On the blocking pool: opens, measures and reads the first block.
std::expected<Opened, Failure> open_blocking(SendState& state, const std::filesystem::path& file,
                                             const std::optional<std::string>& range) {
  state.file->fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (state.file->fd < 0) return std::unexpected(Failure{"open file", last_error()});
  auto opened = measure(state, range);
  if (!opened) return opened;
  opened->local = on_local_file_system(state.file->fd);
  opened->first = opened->outcome.kind == RangeOutcome::Kind::unsatisfiable
                      ? std::size_t{0}
                      : read_at(state, opened->offset);
  return opened;
}

// On the connection's own thread, with calls that cannot block on a local
// file system: the path must resolve from the kernel's cache
// (RESOLVE_CACHED), without a symbolic link that could lead off the folder's
// file system, and the first block is read only as far as its pages are in
// memory (RWF_NOWAIT). Saves the round trip to the blocking pool, which
// costs far more than the copy of a cached block. None when the opening
// would wait: the pool then does it all; a first block that would wait is
// left unread (`first` empty) for the pool.
std::optional<Opened> open_in_place(SendState& state, const std::filesystem::path& file,
                                    const std::optional<std::string>& range) {
  open_how how{};
  how.flags = O_RDONLY | O_CLOEXEC;
  how.resolve = RESOLVE_CACHED | RESOLVE_NO_SYMLINKS;
  const long fd = ::syscall(SYS_openat2, AT_FDCWD, file.c_str(), &how, sizeof how);
  if (fd < 0) return std::nullopt;  // not cached, or any failure: the pool tells
  state.file->fd = static_cast<int>(fd);
  auto opened = measure(state, range);
  if (!opened) {
    state.file = std::make_shared<ReadableFile>();
    return std::nullopt;
  }
  opened->local = true;
  if (opened->outcome.kind == RangeOutcome::Kind::unsatisfiable || opened->count == 0) {
    opened->first = std::size_t{0};
    return std::move(*opened);
  }
  iovec block{state.buffer.get(), state.buffer_size};
  ssize_t n;
  do {
    n = ::preadv2(state.file->fd, &block, 1, static_cast<off_t>(opened->offset), RWF_NOWAIT);
  } while (n < 0 && errno == EINTR);
  // A short count is what was cached; the rest follows through the pool.
  if (n > 0) opened->first = static_cast<std::size_t>(n);
  return std::move(*opened);
}

}  // namespace

asio::awaitable<Result<void>> webdav_send_file(Connection& connection,
                                               std::filesystem::path file,
                                               std::optional<std::string> etag,
                                               std::optional<std::string> range) {
  auto state = std::make_shared<SendState>();
  // In place only where nothing can wait (see open_in_place); elsewhere, and
  // for whatever would wait, the blocking pool.
  std::string folder = file.parent_path().string();
  std::optional<Opened> in_place;
  if (local_folders().contains(folder)) in_place = open_in_place(*state, file, range);
  std::expected<Opened, Failure> opened;
  if (in_place) {
    opened = std::move(*in_place);
  } else {
    auto open_work = [state, file, range] { return open_blocking(*state, file, range); };
    opened = co_await base::run_blocking(std::move(open_work));
    if (!opened) co_return std::unexpected(io_error(opened.error().first, opened.error().second));
    if (opened->local) local_folders().add(std::move(folder));
  }
  if (!opened->first) {
    auto read = [state, offset = opened->offset] {
      return read_at(*state, offset);
    };
    opened->first = co_await base::run_blocking(std::move(read));
  }
  const std::uint64_t size = opened->size;
  const RangeOutcome outcome = opened->outcome;
  if (outcome.kind == RangeOutcome::Kind::unsatisfiable) {
    co_return co_await webdav_write_response(
        connection, 416, "Range Not Satisfiable",
        fmt::format("Content-Range: bytes */{}", size), "");
  }

  std::string etag_line;
  if (auto line = etag_header(etag)) etag_line = *line + "\r\n";
  std::string head;
  const std::uint64_t offset = opened->offset, count = opened->count;
  if (outcome.kind == RangeOutcome::Kind::satisfiable) {
    head = fmt::format(
        "HTTP/1.1 206 Partial Content\r\nContent-Type: application/octet-stream"
        "\r\nAccept-Ranges: bytes\r\nContent-Range: bytes {}-{}/{}\r\n"
        "Content-Length: {}\r\n{}Connection: close\r\n\r\n",
        outcome.start, outcome.end, size, count, etag_line);
  } else {
    head = fmt::format(
        "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
        "Accept-Ranges: bytes\r\nContent-Length: {}\r\n{}Connection: close"
        "\r\n\r\n",
        size, etag_line);
  }
  // The head goes out with the first block, in one write.
  const auto& first = *opened->first;
  const bool block = count > 0 && first && *first > 0;
  auto written = co_await write_all(
      connection, head, std::string_view(state->buffer.get(), block ? *first : 0));
  if (!written) co_return std::unexpected(io_error("write response", written.error()));
  if (count == 0) co_return Result<void>{};
  if (!first) co_return std::unexpected(io_error("read file", first.error()));
  if (*first == 0) co_return Result<void>{};  // the file ended early
  if (count > *first) {
    state->buffer.reset();
    auto rest = co_await connection.send_file(state->file, offset + *first, count - *first);
    if (!rest) co_return std::unexpected(io_error(rest.error().step, rest.error().error));
  }
  co_return Result<void>{};
}

}  // namespace drive_core
