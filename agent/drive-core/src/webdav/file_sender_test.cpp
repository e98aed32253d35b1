/*
 * Checks how a Range header is parsed and what bytes the file sender puts on the connection for
 * it. The parser is tested alone with a table; the sender runs on a real temporary file and a
 * scripted connection that records the output or fails on demand. Replies are compared whole, head
 * and body, so header order and line ends count too. The last test walks one file through the
 * sender's different ways of opening and reading.
 */
#include "agent/drive-core/src/webdav/file_sender.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "agent/drive-core/src/webdav/byte_ranges.h"
#include "agent/drive-core/src/webdav/test_connection.h"

namespace drive_core {
namespace {

namespace fs = std::filesystem;
using testing::ScriptedConnection;
using testing::run_coroutine;
using K = RangeOutcome::Kind;

// Both ends are inclusive, as in the header: sat(0, 499) is 500 bytes.
constexpr RangeOutcome sat(std::uint64_t a, std::uint64_t b) {
  return {K::satisfiable, a, b};
}
// Ignored means the request is served as if it had no Range, with 200; unsatisfiable leads to 416.
constexpr RangeOutcome kIgnored{K::ignored};
constexpr RangeOutcome kUnsatisfiable{K::unsatisfiable};

TEST(ByteRanges, ParsesOneRange) {
  struct Case {
    std::string value;
    std::uint64_t size;
    RangeOutcome want;
  };
  // An end past the file is clamped to the last byte, 999 here, while a start past it is
  // unsatisfiable. A suffix longer than the file takes all of it. The two long numbers sit on
  // either side of the 64-bit limit: 2^64 - 1 still parses and is clamped, 2^64 does not and the
  // header is ignored. On an empty file "0-" is unsatisfiable but the suffix "-5" is ignored. One
  // plus sign before a number is accepted.
  const Case cases[] = {
      {"bytes=0-499", 1000, sat(0, 499)},
      {"bytes=500-", 1000, sat(500, 999)},
      {"bytes=-200", 1000, sat(800, 999)},
      {"bytes=-5000", 1000, sat(0, 999)},
      {"bytes=0-99999", 1000, sat(0, 999)},
      {"bytes=+5-+9", 1000, sat(5, 9)},
      {"  bytes= 3 - 4  ", 1000, sat(3, 4)},
      {"bytes=999-999", 1000, sat(999, 999)},
      {"bytes=0000000000000000000000000001-2", 1000, sat(1, 2)},
      {"bytes=1000-", 1000, kUnsatisfiable},
      {"bytes=-0", 1000, kUnsatisfiable},
      {"bytes=5-2", 1000, kUnsatisfiable},
      {"bytes=0-", 0, kUnsatisfiable},
      {"bytes=-5", 0, kIgnored},
      {"bytes=0-1,5-6", 1000, kIgnored},
      {"Bytes=0-1", 1000, kIgnored},
      {"bytes=7", 1000, kIgnored},
      {"bytes=-", 1000, kIgnored},
      {"bytes=x-1", 1000, kIgnored},
      {"bytes=1-x", 1000, kIgnored},
      {"bytes=+-1", 1000, kIgnored},
      {"bytes=--1", 1000, kIgnored},
      {"bytes=18446744073709551616-", 1000, kIgnored},
      {"bytes=0-18446744073709551615", 1000, sat(0, 999)},
      {"items=0-1", 1000, kIgnored},
      {"", 1000, kIgnored},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_range(c.value, c.size), c.want)
        << "'" << c.value << "' on " << c.size << " bytes";
  }
}

class FileSenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time from sharing a file.
    file_ = fs::temp_directory_path() /
            ("webdav-sender-" + std::to_string(::getpid()));
    content_.resize(20'000);
    for (std::size_t i = 0; i < content_.size(); ++i) {
      // The pattern repeats only every 251 bytes, so a slice taken at a wrong offset differs from
      // the expected one unless the error is a multiple of 251.
      content_[i] = static_cast<char>(i * 7 % 251);
    }
    write(content_);
  }
  void TearDown() override { fs::remove(file_); }

  // The temporary stream is closed at the end of the statement, so the bytes are in the file
  // before the next send opens it.
  void write(const std::string& bytes) {
    std::ofstream(file_, std::ios::binary | std::ios::trunc) << bytes;
  }

  std::string send(std::optional<std::string> etag,
                   std::optional<std::string> range) {
    ScriptedConnection c;
    // With at most 3000 bytes a write, the 20,000-byte reply needs at least seven, so the sender
    // must resume correctly after short writes.
    c.max_write = 3000;  // several writes per buffer
    auto r = run_coroutine(webdav_send_file(c, file_, etag, range));
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().mensagem());
    return c.written;
  }

  fs::path file_;
  std::string content_;
};

TEST_F(FileSenderTest, WholeFile) {
  EXPECT_EQ(send("abc", std::nullopt),
            "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
            "Accept-Ranges: bytes\r\nContent-Length: 20000\r\nETag: \"abc\"\r\n"
            "Connection: close\r\n\r\n" + content_);
  // An ignored range sends the whole file; an unusable entity tag is left out.
  EXPECT_EQ(send("a\r\nX-Evil: 1", "bytes=0-1,4-5"),
            "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
            "Accept-Ranges: bytes\r\nContent-Length: 20000\r\n"
            "Connection: close\r\n\r\n" + content_);
}

TEST_F(FileSenderTest, OneRange) {
  // Inclusive ends: 16390 - 8190 + 1 = 8201 bytes.
  EXPECT_EQ(send("t", "bytes=8190-16390"),
            "HTTP/1.1 206 Partial Content\r\nContent-Type: application/octet-stream"
            "\r\nAccept-Ranges: bytes\r\nContent-Range: bytes 8190-16390/20000\r\n"
            "Content-Length: 8201\r\nETag: \"t\"\r\nConnection: close\r\n\r\n" +
                content_.substr(8190, 8201));
  // A suffix counts from the end: 20000 - 3 = 19997 is the first byte sent.
  EXPECT_EQ(send(std::nullopt, "bytes=-3"),
            "HTTP/1.1 206 Partial Content\r\nContent-Type: application/octet-stream"
            "\r\nAccept-Ranges: bytes\r\nContent-Range: bytes 19997-19999/20000\r\n"
            "Content-Length: 3\r\nConnection: close\r\n\r\n" +
                content_.substr(19997));
}

TEST_F(FileSenderTest, RangeOutsideTheFile) {
  // The last byte is number 19999, so 20000 is the first start that fails. The entity tag is
  // passed but does not appear in a 416.
  EXPECT_EQ(send("t", "bytes=20000-"),
            "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */20000\r\n"
            "Content-Length: 0\r\nConnection: close\r\n\r\n");
  write("");
  EXPECT_EQ(send(std::nullopt, "bytes=0-"),
            "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */0\r\n"
            "Content-Length: 0\r\nConnection: close\r\n\r\n");
  // The ignored suffix gives an ordinary 200 with no body, unlike the 416 just above for the same
  // empty file.
  EXPECT_EQ(send(std::nullopt, "bytes=-5"),
            "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
            "Accept-Ranges: bytes\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

TEST_F(FileSenderTest, FailuresWriteNothingOrReportTheWrite) {
  ScriptedConnection c;
  auto missing = run_coroutine(
      webdav_send_file(c, file_.string() + "-missing", std::nullopt, std::nullopt));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().mensagem().starts_with("open file: "));
  // The file is opened before the head is written, so after a failed open the connection is
  // untouched and the caller can still send a reply of its own.
  EXPECT_EQ(c.written, "");

  ScriptedConnection broken;
  broken.write_error = std::make_error_code(std::errc::broken_pipe);
  auto r = run_coroutine(webdav_send_file(broken, file_, std::nullopt, std::nullopt));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().mensagem().starts_with("write response: "));
  EXPECT_TRUE(fs::exists(file_)) << "the sender never removes the file";
}

// Once a folder is known to be local the sender opens and reads in place
// where nothing would wait, and goes to the blocking pool where something
// would: every route sends the file as it is now, byte for byte.
TEST_F(FileSenderTest, EveryRouteSendsTheCurrentBytes) {
  const std::string head200 =
      "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
      "Accept-Ranges: bytes\r\nContent-Length: 20000\r\nConnection: close\r\n\r\n";
  // If the folder lies on a file system the sender counts as local, this send records it, and the
  // later ones try to open in place first.
  EXPECT_EQ(send(std::nullopt, std::nullopt), head200 + content_);

  // Replaced under the same name: the new file, never the old one.
  std::string replacement(content_.rbegin(), content_.rend());
  // Written next to the original so that the rename stays on one file system and swaps the whole
  // file at once.
  const fs::path next = file_.string() + "-next";
  std::ofstream(next, std::ios::binary) << replacement;
  fs::rename(next, file_);
  EXPECT_EQ(send(std::nullopt, std::nullopt), head200 + replacement);

  // Its pages dropped from memory: the read cannot be done in place.
  const int fd = ::open(file_.c_str(), O_RDONLY);
  // The sync below has to come first, because the advice to drop pages passes over those not yet
  // written to disk.
  ASSERT_GE(fd, 0);
  ::fdatasync(fd);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
  // 4195 - 100 + 1 = 4096 bytes, starting off a page boundary, so with 4 KiB pages the read
  // touches two of them.
  EXPECT_EQ(send(std::nullopt, "bytes=100-4195"),
            "HTTP/1.1 206 Partial Content\r\nContent-Type: application/octet-stream"
            "\r\nAccept-Ranges: bytes\r\nContent-Range: bytes 100-4195/20000\r\n"
            "Content-Length: 4096\r\nConnection: close\r\n\r\n" +
                replacement.substr(100, 4096));

  fs::remove(file_);
  ScriptedConnection c;
  // Opening in place reports no error itself; it falls back to the pool, whose own open fails and
  // supplies the message.
  auto gone = run_coroutine(webdav_send_file(c, file_, std::nullopt, std::nullopt));
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().mensagem().starts_with("open file: ")) << gone.error().mensagem();
}

}  // namespace
}  // namespace drive_core
