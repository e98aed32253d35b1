/*
 * Runs webdav_read_request over scripted, generated and real connections and checks the head, the
 * form and bytes of the body, or the kind and text of the error. The fixture passes its own folder
 * as the upload directory, so a test can count the spool files that remain. One table holds
 * requests that must be accepted under several read splits, another the failures. Separate tests
 * cover memory use at the body limit and cleanup after cancellation.
 */
#include "agent/drive-core/src/webdav/request_reader.h"

#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "agent/drive-core/src/webdav/test_connection.h"

namespace drive_core {
namespace {

namespace fs = std::filesystem;
using testing::ScriptedConnection;
using testing::run_coroutine;
using K = RequestReadError::Kind;

// A private temporary folder per test, so "no upload file remains" can be
// checked by listing it.
class ReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("webdav-reader-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids get reused, so files from an earlier run that stopped before TearDown are
    // cleared here; files_left would count them.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs the coroutine to its result before returning. An accepted PUT keeps its upload file in
  // dir_ while the returned value lives, so files_left counts it until that value is replaced or
  // destroyed.
  ReadResult read(Connection& c) {
    return run_coroutine(webdav_read_request(c, dir_));
  }

  std::size_t files_left() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir_),
                                                  fs::directory_iterator()));
  }

  static std::string contents(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path dir_;
};

enum class Form { empty, memory, file };

struct SplitCase {
  const char* name;
  std::string wire;
  std::string head;  // expected head
  Form form;
  std::string body;  // expected body bytes
};

// In the chunked PUT, "4;name=value" means 4 bytes with the extension dropped and " 1A " is hex
// for 26, the whole alphabet, so the body is 4 + 26 = 30 bytes and the trailer stays out of it. A
// length of "+5" takes "hello" and leaves "EXTRA" out. A PUT of zero bytes still gives a file,
// whereas the GET without a body gives the empty form.
std::vector<SplitCase> split_cases() {
  return {
      {"get", "GET /x HTTP/1.1\r\nHost: a\r\n\r\n",
       "GET /x HTTP/1.1\r\nHost: a\r\n\r\n", Form::empty, ""},
      {"propfind with length",
       "PROPFIND / HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello",
       "PROPFIND / HTTP/1.1\r\nContent-Length: 5\r\n\r\n", Form::memory,
       "hello"},
      {"plus sign in length",
       "PROPPATCH / HTTP/1.1\r\ncontent-length: +5\r\n\r\nhelloEXTRA",
       "PROPPATCH / HTTP/1.1\r\ncontent-length: +5\r\n\r\n", Form::memory,
       "hello"},
      {"put with length", "PUT /f HTTP/1.1\r\nContent-Length: 11\r\n\r\nhello world",
       "PUT /f HTTP/1.1\r\nContent-Length: 11\r\n\r\n", Form::file,
       "hello world"},
      {"put of zero bytes", "PUT /f HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
       "PUT /f HTTP/1.1\r\nContent-Length: 0\r\n\r\n", Form::file, ""},
      {"chunked put with extension and trailer",
       "PUT /f HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
       "4;name=value\r\nWiki\r\n 1A \r\nabcdefghijklmnopqrstuvwxyz\r\n"
       "0\r\nX-Trailer: 1\r\n\r\n",
       "PUT /f HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", Form::file,
       "Wikiabcdefghijklmnopqrstuvwxyz"},
      {"chunked in capitals, other method",
       "PROPPATCH / HTTP/1.1\r\nTransfer-Encoding: CHUNKED\r\n\r\n"
       "+3\r\nabc\r\n0\r\n\r\n",
       "PROPPATCH / HTTP/1.1\r\nTransfer-Encoding: CHUNKED\r\n\r\n",
       Form::memory, "abc"},
      {"identity uses the length",
       "MKCOL /d HTTP/1.1\r\nTransfer-Encoding: Identity\r\nContent-Length: 2\r\n\r\nok",
       "MKCOL /d HTTP/1.1\r\nTransfer-Encoding: Identity\r\nContent-Length: 2\r\n\r\n",
       Form::memory, "ok"},
      {"lower-case put is not spooled",
       "put /f HTTP/1.1\r\nContent-Length: 2\r\n\r\nab",
       "put /f HTTP/1.1\r\nContent-Length: 2\r\n\r\n", Form::memory, "ab"},
  };
}

TEST_F(ReaderTest, ReadsTheSameRequestWhateverTheReadSplit) {
  for (const auto& c : split_cases()) {
    std::vector<ScriptedConnection> splits;
    // One byte per read makes every line end fall between two reads; a step of the full wire size
    // brings head and body in together, so the body starts out as leftover.
    for (std::size_t step : {std::size_t{1}, std::size_t{2}, std::size_t{7},
                             c.wire.size()}) {
      splits.push_back(ScriptedConnection::in_steps(c.wire, step));
    }
    // Header block and body in separate reads.
    std::size_t cut = c.head.size();
    splits.emplace_back(std::vector<std::string>{c.wire.substr(0, cut),
                                                 c.wire.substr(cut)});
    for (std::size_t i = 0; i < splits.size(); ++i) {
      SCOPED_TRACE(::testing::Message() << c.name << ", split " << i);
      auto got = read(splits[i]);
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_EQ(got->head, c.head);
      switch (c.form) {
        case Form::empty:
          EXPECT_TRUE(std::holds_alternative<EmptyBody>(got->body));
          break;
        case Form::memory:
          ASSERT_TRUE(std::holds_alternative<MemoryBody>(got->body));
          EXPECT_EQ(got->memory_body(), c.body);
          break;
        case Form::file: {
          ASSERT_NE(got->upload_path(), nullptr);
          // A copy, because upload_path points into the request that is destroyed below.
          fs::path path = *got->upload_path();
          EXPECT_EQ(path.parent_path(), dir_);
          EXPECT_TRUE(path.filename().string().starts_with(
              "lexoria-drive-upload-"));
          // 21 is the length of the prefix and 36 that of a UUID in text form, 32 hex digits and 4
          // hyphens.
          EXPECT_EQ(path.filename().string().size(), 21u + 36u);
          EXPECT_EQ(contents(path), c.body);
          // Assigning an error destroys the DavRequest held in `got`, and with it the guard that
          // deletes the file. Without this the file would still exist at the next check, as `got`
          // lives to the end of the pass.
          got = std::unexpected(RequestReadError{K::failed, std::nullopt});
          EXPECT_FALSE(fs::exists(path)) << "released with the request";
          break;
        }
      }
    }
  }
  EXPECT_EQ(files_left(), 0u);
}

// With no usable length the reader can't tell where the body ends, so for these methods it takes
// the bytes it already has and stops. A PUT without any length is refused with length_required
// instead, as the failure table below checks.
TEST_F(ReaderTest, LeftoverWithoutLengthIsTheWholeBody) {
  // The 7 bytes that came with the header block are the body; what follows
  // later is never read.
  ScriptedConnection c({"POST / HTTP/1.1\r\nHost: a\r\n\r\n1234567", "more"});
  auto got = read(c);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->memory_body(), "1234567");
  EXPECT_EQ(c.read_calls, 1u);

  // A length that does not parse counts as none.
  ScriptedConnection bad({"LOCK / HTTP/1.1\r\nContent-Length: 5x\r\n\r\nabc"});
  got = read(bad);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->memory_body(), "abc");
}

TEST_F(ReaderTest, BlankRequestLineMeansGet) {
  // A GET is never spooled, so the body stays in memory.
  ScriptedConnection c({"   \r\nContent-Length: 1\r\n\r\nx"});
  auto got = read(c);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->memory_body(), "x");
  EXPECT_EQ(files_left(), 0u);
}

TEST_F(ReaderTest, HeaderLimitCountsOnlyAnUnfinishedBlock) {
  // 65,536 bytes without the blank line, then the end: EOF, not too large.
  std::string line = "X-Pad: " + std::string(65'536 - 7 - 2, 'a') + "\r\n";
  // 7 bytes of name and separator, 65,527 of padding and 2 of CRLF make exactly 65,536. One more
  // byte, the "b" below, turns the end-of-stream error into the size error.
  ASSERT_EQ(line.size(), 65'536u);
  ScriptedConnection at_limit({line});
  EXPECT_EQ(read(at_limit).error().text(), "unexpected EOF while reading headers");
  ScriptedConnection over({line, "b"});
  EXPECT_EQ(read(over).error().text(), "request headers too large");

  // A 60,000-byte block in two reads of 40,000, the second carrying 20,000
  // body bytes: the buffer passes the limit, but the end is found first.
  std::string head = "PROPFIND / HTTP/1.1\r\nContent-Length: 20000\r\nX-Pad: ";
  head += std::string(60'000 - head.size() - 4, 'p') + "\r\n\r\n";
  std::string wire = head + std::string(20'000, 'b');
  ScriptedConnection big({wire.substr(0, 40'000), wire.substr(40'000)});
  auto got = read(big);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->head.size(), 60'000u);
  EXPECT_EQ(got->memory_body().size(), 20'000u);
}

// One refused request. The connection delivers `reads`, then fails with `error_at_end`, or reports
// the end of the stream when that is not set.
struct ErrorCase {
  const char* name;
  std::vector<std::string> reads;
  std::optional<std::error_code> error_at_end;
  K kind;
  std::string text;
};

TEST_F(ReaderTest, EveryFailureHasItsText) {
  const auto reset = std::make_error_code(std::errc::connection_reset);
  const std::string reset_text = reset.message();
  const std::string put_chunked = "PUT /f HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string post_chunked = "POST /f HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  // The chunk sum is 1 + 0x1f400000 = 524,288,001, one over the limit; only 1,000 bytes of the
  // second chunk are supplied, so the declared size decides. 0x100001 is 1,048,577, one byte over
  // 1 MiB. "1ffffffffffffffff" has 17 hex digits and needs 65 bits. A PUT with a bad
  // Content-Length fails as invalid, whereas the LOCK with "5x" above was read as having none.
  const ErrorCase cases[] = {
      {"read error in headers", {"GET / HT"}, reset, K::failed,
       "read request headers: " + reset_text},
      {"eof in headers", {"GET / HTTP/1.1\r\n"}, {}, K::failed,
       "unexpected EOF while reading headers"},
      {"nothing at all", {}, {}, K::failed, "unexpected EOF while reading headers"},
      {"headers not utf-8", {"GET /\xff HTTP/1.1\r\n\r\n"}, {}, K::failed,
       "request headers are not valid UTF-8"},
      {"gzip", {"PUT / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n"}, {},
       K::failed, "unsupported transfer encoding"},
      {"gzip then chunked",
       {"PUT / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n"}, {},
       K::failed, "unsupported transfer encoding"},
      {"length over the limit, put",
       {"PUT / HTTP/1.1\r\nContent-Length: 524288001\r\n\r\n"}, {},
       K::body_too_large, "request body exceeds the 500 MB drive limit"},
      {"length over the limit, propfind",
       {"PROPFIND / HTTP/1.1\r\nContent-Length: 524288001\r\n\r\n"}, {},
       K::body_too_large, "request body exceeds the 500 MB drive limit"},
      {"memory body over 1 MiB",
       {"PROPFIND / HTTP/1.1\r\nContent-Length: 1048577\r\n\r\n"}, {},
       K::memory_body_too_large,
       "request body exceeds the 1 MB limit for this method"},
      {"put without any length", {"PUT /f HTTP/1.1\r\n\r\nabc"}, {},
       K::length_required, "PUT without Content-Length or chunked framing"},
      {"put with a negative length",
       {"PUT /f HTTP/1.1\r\nContent-Length: -1\r\n\r\n"}, {}, K::failed,
       "invalid Content-Length"},
      {"put with an empty length", {"PUT /f HTTP/1.1\r\nContent-Length:\r\n\r\n"},
       {}, K::failed, "invalid Content-Length"},
      {"upload read error", {"PUT /f HTTP/1.1\r\nContent-Length: 9\r\n\r\nabc"},
       reset, K::failed, "read upload body: " + reset_text},
      {"upload cut short", {"PUT /f HTTP/1.1\r\nContent-Length: 9\r\n\r\nabc"},
       {}, K::failed, "unexpected EOF while reading upload"},
      {"body read error", {"LOCK /f HTTP/1.1\r\nContent-Length: 9\r\n\r\nabc"},
       reset, K::failed, "read request body: " + reset_text},
      {"body cut short", {"LOCK /f HTTP/1.1\r\nContent-Length: 9\r\n\r\nabc"}, {},
       K::failed, "unexpected EOF while reading request body"},
      {"chunked read error", {put_chunked + "5\r\nab"}, reset, K::failed,
       "read chunked body: " + reset_text},
      {"chunked cut short", {put_chunked + "5\r\nab"}, {}, K::failed,
       "unexpected EOF in chunked body"},
      {"chunk line too long", {put_chunked + std::string(65'537, '1')}, {},
       K::failed, "chunk header too large"},
      {"hex prefix", {put_chunked + "0x10\r\n"}, {}, K::failed,
       "invalid chunk size: 0x10"},
      {"empty size", {put_chunked + " \r\n"}, {}, K::failed, "invalid chunk size: "},
      {"negative size", {post_chunked + "-1\r\n"}, {}, K::failed,
       "invalid chunk size: -1"},
      {"size over 64 bits", {post_chunked + "1ffffffffffffffff\r\n"}, {}, K::failed,
       "invalid chunk size: 1ffffffffffffffff"},
      {"chunk sum over the limit",
       {put_chunked + "1\r\nx\r\n1f400000\r\n" + std::string(1000, 'x')}, {},
       K::body_too_large, "request body exceeds the 500 MB drive limit"},
      {"data not followed by CRLF", {put_chunked + "2\r\nabXY\r\n0\r\n\r\n"}, {},
       K::failed, "missing CRLF after chunk"},
      {"chunked memory body over 1 MiB",
       {post_chunked + "100001\r\n" + std::string(0x100001, 'm')}, {},
       K::memory_body_too_large,
       "request body exceeds the 1 MB limit for this method"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedConnection conn(c.reads);
    conn.error_at_end = c.error_at_end;
    auto got = read(conn);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, c.kind);
    EXPECT_EQ(got.error().text(), c.text);
    // `got` holds an error here and so no file guard: a partly written upload must already be gone
    // when the read returns.
    EXPECT_EQ(files_left(), 0u) << "no upload file left behind";
  }
}

// Produces a PUT of `size` body bytes on the fly, so the test itself holds
// no copy of the body.
class GeneratedUpload : public Connection {
 public:
  explicit GeneratedUpload(std::uint64_t size)
      : head_("PUT /big HTTP/1.1\r\nContent-Length: " + std::to_string(size) +
              "\r\n\r\n"),
        left_(size) {}

  // Serves the head first and body bytes only from a later call, so none arrive as leftover. Once
  // left_ is 0 a read returns 0 bytes, the end of the stream.
  asio::awaitable<IoResult> read_some(std::span<char> buffer) override {
    if (!head_.empty()) {
      std::size_t n = std::min(buffer.size(), head_.size());
      std::copy_n(head_.data(), n, buffer.data());
      head_.erase(0, n);
      co_return n;
    }
    std::size_t n = static_cast<std::size_t>(
        std::min<std::uint64_t>(buffer.size(), left_));
    std::fill_n(buffer.data(), n, 'u');
    left_ -= n;
    co_return n;
  }
  asio::awaitable<IoResult> write_some(std::span<const char> d) override {
    co_return d.size();
  }

 private:
  std::string head_;
  std::uint64_t left_;
};

// ru_maxrss is a high-water mark for the whole process, in KiB on Linux. It never falls, so only a
// peak above all earlier ones shows up as growth.
long peak_rss_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Exactly the body limit is accepted, and costs no more memory than a small
// upload.
TEST_F(ReaderTest, A500MegabyteUploadStreamsThroughASmallBuffer) {
  const long before = peak_rss_kib();
  GeneratedUpload upload(kBodyLimit);
  auto got = read(upload);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(fs::file_size(*got->upload_path()), kBodyLimit);
  const long grown_kib = peak_rss_kib() - before;
  RecordProperty("peak_rss_growth_kib", std::to_string(grown_kib));
  // The body is 512,000 KiB; the reader's buffers are a few hundred KiB.
  EXPECT_LT(grown_kib, 16 * 1024);
}

// A real socket: the client sends the header block and part of the body,
// then stalls; the read loses the race against a timer and is dropped.
TEST_F(ReaderTest, AnAbandonedUploadLeavesNoFile) {
  using namespace boost::asio::experimental::awaitable_operators;
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  asio::ip::tcp::socket client(io);
  // The acceptor is already listening, so the kernel completes the connect before accept is called
  // and one thread can do both in turn.
  client.connect(acceptor.local_endpoint());
  asio::ip::tcp::socket server = acceptor.accept();
  // Only 10 of the 100 declared body bytes are sent and the client stays open, so the reader sees
  // neither the rest nor an end of stream and keeps waiting.
  std::string sent = "PUT /f HTTP/1.1\r\nContent-Length: 100\r\n\r\nfirst part";
  asio::write(client, asio::buffer(sent));

  bool timed_out = false;
  std::size_t files_during = 0;
  // The lambda must stay a named local: the coroutine reaches its captures through the lambda
  // object, which has to outlive io.run().
  auto task = [&]() -> asio::awaitable<void> {
    AcceptedSocket accepted(std::move(server));
    TcpConnection connection(accepted, std::chrono::seconds(60));
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(std::chrono::milliseconds(200));
    // Counts the files at 100 ms, while the upload is still waiting, then ends with the 200 ms
    // timer and so decides the race.
    auto probe = [&]() -> asio::awaitable<void> {
      asio::steady_timer t(co_await asio::this_coro::executor);
      t.expires_after(std::chrono::milliseconds(100));
      co_await t.async_wait(asio::use_awaitable);
      files_during = files_left();
      co_await timer.async_wait(asio::use_awaitable);
    };
    // The operator completes with the side that finishes first and cancels the other, waiting for
    // it to unwind. Index 0 would be the reader's result, even an error; index 1 is the probe, so
    // 1 means the read was abandoned.
    auto result = co_await (webdav_read_request(connection, dir_) || probe());
    timed_out = result.index() == 1;
  };
  asio::co_spawn(io, task(), asio::detached);
  io.run();
  EXPECT_TRUE(timed_out);
  EXPECT_EQ(files_during, 1u) << "the upload was being spooled";
  // The count of 1 taken during the wait gives this zero its meaning: a file existed, and
  // unwinding the cancelled read deleted it.
  EXPECT_EQ(files_left(), 0u);
}

}  // namespace
}  // namespace drive_core
