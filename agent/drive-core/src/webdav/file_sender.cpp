#include "agent/drive-core/src/webdav/file_sender.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "agent/drive-core/src/webdav/byte_ranges.h"
#include "agent/drive-core/src/webdav/headers.h"
#include "agent/drive-core/src/webdav/response_writer.h"
#include "base/runtime.h"

namespace drive_core {

namespace {

// Each read is one round trip to the blocking pool; at 8 KiB per trip the
// hand-offs between threads cost far more than the copy (a 1 GiB GET took
// about 50 times as long as nginx's). 256 KiB per trip keeps memory bounded
// per connection and brings the copy to nginx's speed.
constexpr std::size_t kCopyBuffer = 256 * 1024;

class ReadOnlyFd {
 public:
  explicit ReadOnlyFd(int fd) : fd_(fd) {}
  ReadOnlyFd(ReadOnlyFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  ReadOnlyFd(const ReadOnlyFd&) = delete;
  ReadOnlyFd& operator=(const ReadOnlyFd&) = delete;
  ReadOnlyFd& operator=(ReadOnlyFd&&) = delete;
  ~ReadOnlyFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

std::error_code last_error() { return {errno, std::system_category()}; }

Erro io_error(std::string_view what, const std::error_code& ec) {
  return Erro(fmt::format("{}: {}", what, ec.message()));
}

struct Opened {
  int fd;
  std::uint64_t size;
};

}  // namespace

asio::awaitable<Result<void>> webdav_send_file(Connection& connection,
                                               std::filesystem::path file,
                                               std::optional<std::string> etag,
                                               std::optional<std::string> range) {
  auto open_work = [&file]() -> std::expected<Opened, std::pair<const char*, std::error_code>> {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(std::pair{"open file", last_error()});
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      auto ec = last_error();
      ::close(fd);
      return std::unexpected(std::pair{"measure file", ec});
    }
    return Opened{fd, static_cast<std::uint64_t>(st.st_size)};
  };
  auto opened = co_await base::run_blocking(std::move(open_work));
  if (!opened) co_return std::unexpected(io_error(opened.error().first, opened.error().second));
  ReadOnlyFd fd(opened->fd);
  const std::uint64_t size = opened->size;

  RangeOutcome outcome = range ? parse_range(*range, size) : RangeOutcome{};
  if (outcome.kind == RangeOutcome::Kind::unsatisfiable) {
    co_return co_await webdav_write_response(
        connection, 416, "Range Not Satisfiable",
        fmt::format("Content-Range: bytes */{}", size), "");
  }

  std::string etag_line;
  if (auto line = etag_header(etag)) etag_line = *line + "\r\n";
  std::string head;
  std::uint64_t offset = 0, count = size;
  if (outcome.kind == RangeOutcome::Kind::satisfiable) {
    offset = outcome.start;
    count = outcome.end - outcome.start + 1;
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
  auto written = co_await write_all(connection, head);
  if (!written) co_return std::unexpected(io_error("write response", written.error()));

  std::vector<char> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(count, kCopyBuffer)));
  while (count > 0) {
    const int raw = fd.get();
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(count, buffer.size()));
    auto read_work = [raw, &buffer, want, offset]() -> std::expected<std::size_t, std::error_code> {
      for (;;) {
        ssize_t n = ::pread(raw, buffer.data(), want, static_cast<off_t>(offset));
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return std::unexpected(last_error());
      }
    };
    auto n = co_await base::run_blocking(std::move(read_work));
    if (!n) co_return std::unexpected(io_error("read file", n.error()));
    if (*n == 0) break;  // the file ended early
    written = co_await write_all(connection, std::string_view(buffer.data(), *n));
    if (!written) co_return std::unexpected(io_error("write response", written.error()));
    offset += *n;
    count -= *n;
  }
  co_return Result<void>{};
}

}  // namespace drive_core
