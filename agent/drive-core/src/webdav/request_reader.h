#pragma once
// Reads exactly one HTTP/1.1 request from a connection: the header block as
// received and the body, which is empty, held in memory, or spooled to a
// temporary upload file (PUT only).
//
// Limits: 65,536 bytes for a header block that has not ended, 524,288,000
// bytes for any body, 1 MiB for a body held in memory (every method but PUT).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "agent/drive-core/src/result.h"
#include "agent/drive-core/src/webdav/connection.h"
#include "agent/drive-core/src/fs_util/fs_util.h"

namespace drive_core {

inline constexpr std::size_t kReadBufferSize = 65'536;
inline constexpr std::size_t kHeaderLimit = 65'536;
inline constexpr std::size_t kChunkLineLimit = 65'536;
inline constexpr std::uint64_t kBodyLimit = 524'288'000;  // 500 × 1 MiB
inline constexpr std::uint64_t kMemoryBodyLimit = 1'048'576;

struct EmptyBody {};
struct MemoryBody {
  std::string bytes;  // at least one byte
};
// The temporary upload file of a PUT; deleted when the request is released.
struct FileBody {
  TempFileGuard file;
  const std::filesystem::path& path() const { return file.path(); }
};
using DavBody = std::variant<EmptyBody, MemoryBody, FileBody>;

struct DavRequest {
  std::string head;  // request line and header lines, each ending in CRLF,
                     // then the empty line; valid UTF-8
  DavBody body;

  // The in-memory body, or the empty text for the other forms.
  std::string_view memory_body() const;
  // The spooled upload, when the body is a file.
  const std::filesystem::path* upload_path() const;
};

struct RequestReadError {
  enum class Kind {
    // Declared length or chunk sum over 500 MB. Reply 413 "Content Too
    // Large" with "O arquivo passa do limite de 500 MB do Drive.".
    body_too_large,
    // A body other than a PUT's over the 1 MiB kept in memory. Reply 413.
    memory_body_too_large,
    // A PUT with neither Content-Length nor chunked framing. Reply 411
    // "Length Required".
    length_required,
    // Anything else; reply 400 with `text()` as the body.
    failed,
  };
  Kind kind;
  std::optional<Erro> error;  // only for `failed`

  // "request body exceeds the 500 MB drive limit" for body_too_large; the
  // error's message for failed.
  std::string text() const;
};

using ReadResult = std::expected<DavRequest, RequestReadError>;

// The header block of a request and the bytes read after it.
struct RequestHead {
  std::string head;      // as `DavRequest::head`
  std::string leftover;  // the first body bytes, possibly none
};

// What becomes of a body.
enum class BodyHandling {
  by_method,  // a PUT's to the upload file, any other in memory
  skip,       // not read at all: the reply refuses the request anyway
};

// Reads the header block. Nothing is written to the connection.
asio::awaitable<std::expected<RequestHead, RequestReadError>> webdav_read_head(
    Connection& connection);

// Reads the body of a request whose head was read. A client that asked for
// "Expect: 100-continue" gets the interim reply once the head is accepted,
// just before the first body byte is read from the connection; never when
// the body is refused, skipped or already all in `leftover`.
asio::awaitable<ReadResult> webdav_read_body(
    Connection& connection, RequestHead head, BodyHandling handling,
    std::optional<std::filesystem::path> upload_dir = std::nullopt);

// Reads one request: its head, then its body by method. `upload_dir` is where a PUT body is spooled; by default
// the system temporary folder at the time of the request. When the caller
// abandons the read (a time limit), an upload file already created is
// deleted together with the abandoned state.
asio::awaitable<ReadResult> webdav_read_request(
    Connection& connection,
    std::optional<std::filesystem::path> upload_dir = std::nullopt);

// The upload file's name: "lexoria-drive-upload-" and a fresh UUID v4.
std::filesystem::path temporary_upload_path(const std::filesystem::path& dir);

}  // namespace drive_core
