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

// The first block is read together with the opening: for a small file or a
// range that is the whole transfer, in one trip to the blocking pool.
constexpr std::size_t kFirstBlock = 256 * 1024;

// The open file and the first block, shared with the blocking call: a
// connection dropped while it runs (a stop, a client gone) leaves the call
// its file and buffer until it returns.
struct SendState {
  std::shared_ptr<ReadableFile> file = std::make_shared<ReadableFile>();
  std::vector<char> buffer;
};

std::error_code last_error() { return {errno, std::system_category()}; }

std::expected<std::size_t, std::error_code> read_at(int fd, std::vector<char>& buffer,
                                                    std::size_t want, std::uint64_t offset) {
  for (;;) {
    ssize_t n = ::pread(fd, buffer.data(), want, static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(last_error());
  }
}

Erro io_error(std::string_view what, const std::error_code& ec) {
  return Erro(fmt::format("{}: {}", what, ec.message()));
}

}  // namespace

asio::awaitable<Result<void>> webdav_send_file(Connection& connection,
                                               std::filesystem::path file,
                                               std::optional<std::string> etag,
                                               std::optional<std::string> range) {
  // One trip to the blocking pool opens the file, measures it and reads the
  // first block: for a small file or a range that is the whole transfer.
  struct Opened {
    std::uint64_t size = 0;
    RangeOutcome outcome;
    std::expected<std::size_t, std::error_code> first = 0;
  };
  auto state = std::make_shared<SendState>();
  auto open_work = [state, file, range]()
      -> std::expected<Opened, std::pair<const char*, std::error_code>> {
    const int fd = state->file->fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(std::pair{"open file", last_error()});
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(std::pair{"measure file", last_error()});
    Opened opened;
    opened.size = static_cast<std::uint64_t>(st.st_size);
    opened.outcome = range ? parse_range(*range, opened.size) : RangeOutcome{};
    if (opened.outcome.kind == RangeOutcome::Kind::unsatisfiable) return opened;
    const bool ranged = opened.outcome.kind == RangeOutcome::Kind::satisfiable;
    const std::uint64_t offset = ranged ? opened.outcome.start : 0;
    const std::uint64_t count =
        ranged ? opened.outcome.end - opened.outcome.start + 1 : opened.size;
    state->buffer.resize(static_cast<std::size_t>(std::min<std::uint64_t>(count, kFirstBlock)));
    opened.first = read_at(fd, state->buffer, state->buffer.size(), offset);
    return opened;
  };
  auto opened = co_await base::run_blocking(std::move(open_work));
  if (!opened) co_return std::unexpected(io_error(opened.error().first, opened.error().second));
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

  const auto& first = opened->first;
  if (count == 0) co_return Result<void>{};
  if (!first) co_return std::unexpected(io_error("read file", first.error()));
  if (*first == 0) co_return Result<void>{};  // the file ended early
  written = co_await write_all(connection, std::string_view(state->buffer.data(), *first));
  if (!written) co_return std::unexpected(io_error("write response", written.error()));
  if (count > *first) {
    std::vector<char>().swap(state->buffer);
    auto rest = co_await connection.send_file(state->file, offset + *first, count - *first);
    if (!rest) co_return std::unexpected(io_error(rest.error().step, rest.error().error));
  }
  co_return Result<void>{};
}

}  // namespace drive_core
