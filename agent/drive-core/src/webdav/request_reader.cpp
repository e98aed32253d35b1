/*
 * Reads one HTTP request from a connection in two steps, the head up to its blank line and then
 * the body. Bytes that arrive with the head travel on as `leftover` and are used before the
 * connection is read again. The body is framed either by chunks or by a known length, and both
 * ways push bytes into a `BodySink`: a file for PUT, memory for other methods. `ContinueOnce` is
 * shared by the reads of one body, so the interim reply goes out at most once. Failures return as
 * a `RequestReadError` whose kind tells size and length refusals from broken input.
 */
#include "agent/drive-core/src/webdav/request_reader.h"

#include <array>
#include <vector>

#include <fmt/format.h>

#include "agent/drive-core/src/webdav/headers.h"
#include "agent/drive-core/src/webdav/text_bits.h"
#include "agent/drive-core/src/webdav/upload_spool.h"
#include "base/cripto.h"
#include "base/texto.h"

namespace drive_core {

namespace {

using K = RequestReadError::Kind;

std::unexpected<RequestReadError> failed(std::string message) {
  return std::unexpected(RequestReadError{K::failed, Erro(std::move(message))});
}

std::unexpected<RequestReadError> failed(std::string_view what,
                                         const std::error_code& ec) {
  return failed(fmt::format("{}: {}", what, ec.message()));
}

// For the kinds whose wording is fixed in `RequestReadError::text`, so no error object is
// attached.
std::unexpected<RequestReadError> kind_only(K kind) {
  return std::unexpected(RequestReadError{kind, std::nullopt});
}

// Reads hexadecimal digits: "1A" gives 1, then 1 * 16 + 10 = 26. An empty text or any other
// character gives none; one leading "+" is skipped.
std::optional<std::uint64_t> parse_chunk_size(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : s) {
    int digit;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else return std::nullopt;
    // The top four bits must be clear before the shift or they would be lost. Leading zeros are
    // therefore harmless, however many there are.
    if (n > (UINT64_MAX >> 4)) return std::nullopt;
    n = (n << 4) | static_cast<std::uint64_t>(digit);
  }
  return n;
}

// Sends "100 Continue" once, just before the first body byte is read from
// the connection, to a client that asked for it.
class ContinueOnce {
 public:
  ContinueOnce(Connection& connection, bool wanted) : connection_(connection), wanted_(wanted) {}

  asio::awaitable<std::expected<void, RequestReadError>> before_read() {
    if (wanted_) {
      // Cleared before the write, so neither a later read nor a failed write leads to a second
      // attempt.
      wanted_ = false;
      auto written = co_await write_continue(connection_);
      if (!written) co_return failed("write 100 Continue", written.error());
    }
    co_return std::expected<void, RequestReadError>{};
  }

 private:
  Connection& connection_;
  bool wanted_;
};

// Where body bytes go: the upload file of a PUT, or memory for the rest.
struct BodySink {
  // The readers below set exactly one of the two pointers. Neither is owned, so the target must
  // outlive the sink.
  UploadSpool* file = nullptr;
  std::string* memory = nullptr;

  asio::awaitable<std::expected<void, RequestReadError>> put(
      std::string_view bytes) {
    if (file) {
      auto w = co_await file->append(bytes);
      if (!w) co_return failed("write temporary upload", w.error());
    } else if (memory) {
      // Tested before appending, so memory never holds more than the limit. A chunked body
      // announces no total, which makes this its only check against the smaller limit.
      if (memory->size() + bytes.size() > kMemoryBodyLimit) {
        co_return kind_only(K::memory_body_too_large);
      }
      memory->append(bytes);
    }
    co_return std::expected<void, RequestReadError>{};
  }
};

// The chunked framing's view of the connection: an unconsumed buffer that is
// eaten from the front and refilled at the back.
class ChunkReader {
 public:
  ChunkReader(Connection& connection, std::vector<char>& read_buffer,
              std::string_view leftover, ContinueOnce& interim)
      : connection_(connection), read_buffer_(read_buffer),
        pending_(leftover), interim_(interim) {}

  // Returns the next line without its CRLF and leaves `pos_` just after it, at the first byte of
  // whatever follows.
  asio::awaitable<std::expected<std::string, RequestReadError>> line() {
    std::size_t scanned = 0;  // bytes after pos_ known to hold no CRLF
    for (;;) {
      std::size_t crlf = pending_.find("\r\n", pos_ + scanned);
      if (crlf != std::string::npos) {
        std::string line = base::decodificar_utf8_com_perdas(
            std::string_view(pending_).substr(pos_, crlf - pos_));
        pos_ = crlf + 2;
        co_return line;
      }
      // Reached only while no CRLF has been found, so it bounds how much an unfinished line can
      // pile up in the buffer.
      if (available() > kChunkLineLimit) {
        co_return failed("chunk header too large");
      }
      // A CR at the very end may pair with an LF still to come.
      scanned = available() > 0 ? available() - 1 : 0;
      // This may move `pos_` back to 0, but `scanned` counts from `pos_` and stays right. With
      // "1A\r" pending it is 2, so the next search starts at the CR.
      auto filled = co_await fill();
      if (!filled) co_return std::unexpected(filled.error());
    }
  }

  // Moves `size` data bytes into the sink.
  asio::awaitable<std::expected<void, RequestReadError>> data(
      std::uint64_t size, BodySink& sink) {
    while (size > 0) {
      if (available() == 0) {
        auto filled = co_await fill();
        if (!filled) co_return std::unexpected(filled.error());
      }
      // Takes no more than the chunk still needs; later bytes stay for the next `line()`. For a
      // chunk of 10 with 4 buffered, it passes on 4, refills, then takes up to 6.
      std::size_t take = static_cast<std::size_t>(
          std::min<std::uint64_t>(size, available()));
      // The view points into `pending_`, so the buffer must not change until the sink is done;
      // `pos_` advances only after that.
      auto put = co_await sink.put(
          std::string_view(pending_).substr(pos_, take));
      if (!put) co_return put;
      pos_ += take;
      size -= take;
    }
    co_return std::expected<void, RequestReadError>{};
  }

 private:
  std::size_t available() const { return pending_.size() - pos_; }

  asio::awaitable<std::expected<void, RequestReadError>> fill() {
    if (pos_ > 0) {  // drop what was consumed so the buffer stays small
      pending_.erase(0, pos_);
      pos_ = 0;
    }
    // Must come before the read: a client waiting for "100 Continue" may hold its body back until
    // it arrives.
    auto ready = co_await interim_.before_read();
    if (!ready) co_return ready;
    auto n = co_await connection_.read_some(read_buffer_);
    if (!n) co_return failed("read chunked body", n.error());
    // End of stream is an error here, because `fill` is called only when the framing still expects
    // bytes.
    if (*n == 0) co_return failed("unexpected EOF in chunked body");
    pending_.append(read_buffer_.data(), *n);
    co_return std::expected<void, RequestReadError>{};
  }

  Connection& connection_;
  std::vector<char>& read_buffer_;
  // Starts with the body bytes that arrived together with the head.
  std::string pending_;
  std::size_t pos_ = 0;
  ContinueOnce& interim_;
};

// Loops over size line, data and closing CRLF until a chunk of size 0. The sink may already hold
// earlier chunks when an error is returned, so the caller must not use its contents then.
asio::awaitable<std::expected<void, RequestReadError>> read_chunked(
    Connection& connection, std::vector<char>& read_buffer,
    std::string_view leftover, BodySink& sink, ContinueOnce& interim) {
  ChunkReader reader(connection, read_buffer, leftover, interim);
  std::uint64_t sum = 0;
  for (;;) {
    auto line = co_await reader.line();
    if (!line) co_return std::unexpected(line.error());
    std::string_view size_text = *line;
    // Chunk extensions are ignored: "1A;name=x" is read as "1A".
    size_text = base::aparar(size_text.substr(0, size_text.find(';')));
    auto size = parse_chunk_size(size_text);
    if (!size) co_return failed(fmt::format("invalid chunk size: {}", size_text));
    if (*size == 0) {
      for (;;) {  // trailer lines are read and dropped
        auto trailer = co_await reader.line();
        if (!trailer) co_return std::unexpected(trailer.error());
        // An empty line ends the trailers, so the shortest ending is "0\r\n\r\n".
        if (trailer->empty()) break;
      }
      co_return std::expected<void, RequestReadError>{};
    }
    // The first test keeps the sum from wrapping: a size close to the 64-bit maximum added to
    // `sum` could come out small and pass the second one.
    if (*size > kBodyLimit || sum + *size > kBodyLimit) {
      co_return kind_only(K::body_too_large);
    }
    sum += *size;
    auto moved = co_await reader.data(*size, sink);
    if (!moved) co_return moved;
    // The data must be followed directly by CRLF, which reads as an empty line. Any text here
    // means the declared size and the data disagree.
    auto end = co_await reader.line();
    if (!end) co_return std::unexpected(end.error());
    if (!end->empty()) co_return failed("missing CRLF after chunk");
  }
}

}  // namespace

// Empty both for a request without a body and for one whose body went to a file.
std::string_view DavRequest::memory_body() const {
  if (auto* m = std::get_if<MemoryBody>(&body)) return m->bytes;
  return {};
}

// The pointer refers into `body`, so it lasts only as long as the request keeps that file body.
const std::filesystem::path* DavRequest::upload_path() const {
  if (auto* f = std::get_if<FileBody>(&body)) return &f->path();
  return nullptr;
}

std::string RequestReadError::text() const {
  switch (kind) {
    case K::body_too_large:
      return "request body exceeds the 500 MB drive limit";
    case K::memory_body_too_large:
      return "request body exceeds the 1 MB limit for this method";
    case K::length_required:
      return "PUT without Content-Length or chunked framing";
    case K::failed:
      return error ? error->mensagem() : std::string();
  }
  return {};
}

std::filesystem::path temporary_upload_path(const std::filesystem::path& dir) {
  // The fresh UUID keeps uploads that share a directory from using the same name.
  return dir / fmt::format("{}upload-{}", "lexoria-drive-", base::uuid_v4());
}

// Returns the head with its closing blank line, plus any bytes read beyond it.
asio::awaitable<std::expected<RequestHead, RequestReadError>> webdav_read_head(
    Connection& connection) {
  // Not zeroed: every byte used was read first.
  auto read_buffer = std::make_unique_for_overwrite<char[]>(kReadBufferSize);
  // Each search resumes where the previous one stopped (less three bytes,
  // for a terminator split across reads).
  std::string header;
  std::size_t end_of_head;
  for (std::size_t searched = 0;;) {
    auto n = co_await connection.read_some(std::span<char>(read_buffer.get(), kReadBufferSize));
    if (!n) co_return failed("read request headers", n.error());
    if (*n == 0) co_return failed("unexpected EOF while reading headers");
    header.append(read_buffer.get(), *n);
    if (header.size() >= 4) {
      // If 100 bytes were searched before, this starts at 97, early enough to find a terminator
      // whose last byte has only just arrived.
      std::size_t at = header.find("\r\n\r\n", searched >= 3 ? searched - 3 : 0);
      if (at != std::string::npos) {
        end_of_head = at + 4;
        break;
      }
    }
    searched = header.size();
    // Applies only while the terminator is missing, so body bytes that came with the end of the
    // head do not count against the limit.
    if (header.size() > kHeaderLimit) co_return failed("request headers too large");
  }
  // These bytes have already left the connection, so they must be handed on or the body would lose
  // its start.
  std::string leftover = header.substr(end_of_head);
  header.resize(end_of_head);
  // Checked after the cut, so binary body bytes cannot fail the test.
  if (!base::utf8_valido(header)) {
    co_return failed("request headers are not valid UTF-8");
  }
  co_return RequestHead{std::move(header), std::move(leftover)};
}

asio::awaitable<ReadResult> webdav_read_body(Connection& connection, RequestHead read_head,
                                             BodyHandling handling,
                                             std::optional<std::filesystem::path> upload_dir) {
  DavRequest request{std::move(read_head.head), EmptyBody{}};
  // The leftover is dropped and nothing more is read from the connection.
  if (handling == BodyHandling::skip) co_return request;
  // Refers into `request`, which must therefore stay in place until it is returned.
  const std::string& head = request.head;
  const std::string leftover = std::move(read_head.leftover);
  const bool is_put = split_request_line(head).method == "PUT";
  auto expect = header_value(head, "Expect");
  // Sends nothing by itself; if the whole body came with the head, no read follows and no interim
  // reply is written.
  ContinueOnce interim(connection, expect && text::iequals_ascii(*expect, "100-continue"));
  // Made only for a body that is not all in the leftover.
  std::vector<char> read_buffer;

  auto open_upload = [&]() -> asio::awaitable<std::expected<UploadSpool, RequestReadError>> {
    // Named, not a temporary inside co_await: g++ 12 destroys those twice.
    std::filesystem::path path = temporary_upload_path(
        upload_dir ? *upload_dir : std::filesystem::temp_directory_path());
    auto create = UploadSpool::create(std::move(path));
    auto spool = co_await std::move(create);
    if (!spool) co_return failed("create temporary upload", spool.error());
    co_return std::move(*spool);
  };

  auto transfer_encoding = header_value(head, "Transfer-Encoding");
  // Chunked framing is decided first, so a Content-Length beside it is not consulted.
  if (transfer_encoding && text::iequals_ascii(*transfer_encoding, "chunked")) {
    read_buffer.resize(kReadBufferSize);
    if (is_put) {
      auto upload = co_await open_upload();
      if (!upload) co_return std::unexpected(upload.error());
      BodySink sink{&*upload, nullptr};
      auto read = co_await read_chunked(connection, read_buffer, leftover, sink, interim);
      if (!read) co_return std::unexpected(read.error());
      // Checked before `release()`, so an upload that fails to finish ends as an error and not as
      // a file body.
      auto flushed = co_await upload->finish();
      if (!flushed) co_return failed("write temporary upload", flushed.error());
      request.body = FileBody{upload->release()};
    } else {
      std::string memory;
      BodySink sink{nullptr, &memory};
      auto read = co_await read_chunked(connection, read_buffer, leftover, sink, interim);
      if (!read) co_return std::unexpected(read.error());
      // An empty body stays `EmptyBody` here, whereas a PUT gets a file even when it has no bytes.
      if (!memory.empty()) request.body = MemoryBody{std::move(memory)};
    }
    co_return request;
  }
  // "identity" means no transfer framing, so it goes on to the length rules below.
  if (transfer_encoding && !text::iequals_ascii(*transfer_encoding, "identity")) {
    co_return failed("unsupported transfer encoding");
  }

  std::uint64_t length;
  // For a PUT without a usable length, the header is looked up again below to tell an invalid
  // value from an absent one.
  if (auto declared = content_length(head)) {
    length = *declared;
  } else if (is_put) {
    // Without a length the body's end cannot be told from a stalled client,
    // so an upload would silently lose whatever had not arrived yet.
    if (header_value(head, "Content-Length")) {
      co_return failed("invalid Content-Length");
    }
    co_return kind_only(K::length_required);
  } else {
    // With no length given, the body is taken to be what arrived with the head, and no further
    // read is made.
    length = leftover.size();
  }
  // Both limits are tested before a file is opened, a byte is read or "100 Continue" is sent, so
  // an oversized declared body is refused up front.
  if (length > kBodyLimit) co_return kind_only(K::body_too_large);
  if (!is_put && length > kMemoryBodyLimit) co_return kind_only(K::memory_body_too_large);

  // Reads the rest of a body of known length into `sink`.
  auto read_rest = [&](BodySink& sink, std::uint64_t have, const char* read_failure,
                       const char* eof_failure)
      -> asio::awaitable<std::expected<void, RequestReadError>> {
    if (have < length) read_buffer.resize(kReadBufferSize);
    while (have < length) {
      if (auto ready = co_await interim.before_read(); !ready) co_return ready;
      // Never asks for bytes beyond the body: with a length of 10 and 4 already held, it reads at
      // most 6.
      std::size_t want = static_cast<std::size_t>(
          std::min<std::uint64_t>(length - have, read_buffer.size()));
      auto n = co_await connection.read_some(std::span<char>(read_buffer.data(), want));
      if (!n) co_return failed(read_failure, n.error());
      // The client closed before the declared length was reached, so the part received is not
      // passed off as the whole body.
      if (*n == 0) co_return failed(eof_failure);
      auto put = co_await sink.put(std::string_view(read_buffer.data(), *n));
      if (!put) co_return put;
      have += *n;
    }
    co_return std::expected<void, RequestReadError>{};
  };

  // The leftover may run past the body: with 5 bytes declared and 8 left over, only the first 5
  // are used.
  const std::size_t first = static_cast<std::size_t>(
      std::min<std::uint64_t>(length, leftover.size()));
  if (is_put) {
    auto upload = co_await open_upload();
    if (!upload) co_return std::unexpected(upload.error());
    BodySink sink{&*upload, nullptr};
    auto put = co_await sink.put(std::string_view(leftover).substr(0, first));
    if (!put) co_return std::unexpected(put.error());
    auto rest = co_await read_rest(sink, first, "read upload body",
                                   "unexpected EOF while reading upload");
    if (!rest) co_return std::unexpected(rest.error());
    auto flushed = co_await upload->finish();
    if (!flushed) co_return failed("write temporary upload", flushed.error());
    request.body = FileBody{upload->release()};
    co_return request;
  }

  std::string body(leftover.substr(0, first));
  // The length has passed the memory limit by now, so a declared number cannot cause a large
  // reservation.
  body.reserve(static_cast<std::size_t>(length));
  BodySink sink{nullptr, &body};
  auto rest = co_await read_rest(sink, first, "read request body",
                                 "unexpected EOF while reading request body");
  if (!rest) co_return std::unexpected(rest.error());
  if (!body.empty()) request.body = MemoryBody{std::move(body)};
  co_return request;
}

asio::awaitable<ReadResult> webdav_read_request(
    Connection& connection, std::optional<std::filesystem::path> upload_dir) {
  auto head = co_await webdav_read_head(connection);
  if (!head) co_return std::unexpected(head.error());
  // Kept in a named variable before being awaited, like the spool creation in `open_upload`.
  auto body = webdav_read_body(connection, std::move(*head), BodyHandling::by_method,
                               std::move(upload_dir));
  co_return co_await std::move(body);
}

}  // namespace drive_core
