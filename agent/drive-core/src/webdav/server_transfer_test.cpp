// Transfers through a running server: large bodies both ways, byte for byte,
// and a stop that arrives in the middle of one. Run under AddressSanitizer,
// the stop tests show that nothing a connection hands to the blocking pool
// outlives what it touches.

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <random>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/drive-core/src/webdav/dav_test_support.h"
#include "agent/drive-core/src/webdav/server.h"
#include "agent/drive-core/src/webdav/server_test_support.h"
#include "agent/drive-core/src/webdav/socket_test_support.h"
#include "agent/drive-core/src/webdav/upload_spool.h"
#include "base/log.h"

namespace drive_core::testing {
namespace {

using ::testing::StartsWith;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Bytes that never repeat at any block size the sender might use.
std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 generator(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(generator());
  return out;
}

class TransferTest : public ServerFixture {
 protected:
  std::string request(const WebdavServer& server, std::string_view method, std::string_view path,
                      std::string_view headers = "") const {
    return fmt::format("{} {}/{} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n{}\r\n", method,
                       webdav_root_prefix(kMountId), path, server.port(), headers);
  }
};

// Several blocks of the sender's copy loop, the last one short: a loop that
// resent a block, skipped one or stopped early would show here.
TEST_F(TransferTest, FilesLargerThanOneReadArriveByteForByte) {
  const std::string content = random_bytes(3 * kSpoolBlock + 12345, 7);
  drive->add_file("Docs/big.bin", content);
  auto server = start();
  ASSERT_TRUE(server);

  Reply whole = parse_reply(send_and_read(server->port(), request(*server, "GET", "Docs/big.bin")));
  EXPECT_EQ(whole.status, 200);
  EXPECT_TRUE(whole.body == content) << "whole file differs";

  const std::uint64_t start = kSpoolBlock - 100, end = 2 * kSpoolBlock + 100;
  Reply part = parse_reply(send_and_read(
      server->port(),
      request(*server, "GET", "Docs/big.bin", fmt::format("Range: bytes={}-{}\r\n", start, end))));
  EXPECT_EQ(part.status, 206);
  EXPECT_TRUE(part.body == content.substr(start, end - start + 1)) << "range differs";

  // And back: a PUT body of several spool blocks, chunked in odd sizes.
  const std::string upload = random_bytes(2 * kSpoolBlock + 777, 8);
  std::string chunked;
  for (std::size_t at = 0; at < upload.size();) {
    std::size_t n = std::min<std::size_t>(upload.size() - at, 1 + at % 70000);
    chunked += fmt::format("{:x}\r\n", n) + upload.substr(at, n) + "\r\n";
    at += n;
  }
  chunked += "0\r\n\r\n";
  Reply put = parse_reply(send_and_read(
      server->port(),
      request(*server, "PUT", "Docs/up.bin", "Transfer-Encoding: chunked\r\n") + chunked));
  EXPECT_EQ(put.status, 201);
  EXPECT_TRUE(drive->content("Docs/up.bin") == upload) << "uploaded file differs";
}

// Bytes are gathered and written a block at a time, not one trip to the
// blocking pool per chunk.
TEST_F(TransferTest, TheUploadSpoolWritesWholeBlocks) {
  fs::path path = folder.path() / "spool";
  auto written = run_coroutine([&]() -> asio::awaitable<std::vector<std::uintmax_t>> {
    std::vector<std::uintmax_t> sizes;
    auto spool = co_await UploadSpool::create(path);
    EXPECT_TRUE(spool);
    for (int i = 0; i < 1000; ++i) co_await spool->append("x");
    sizes.push_back(fs::file_size(path));  // nothing written yet
    for (std::size_t i = 1000; i < kSpoolBlock + 1; ++i) co_await spool->append("y");
    sizes.push_back(fs::file_size(path));  // one whole block
    co_await spool->finish();
    sizes.push_back(fs::file_size(path));  // and the last byte
    TempFileGuard kept = spool->release();
    (void)kept.path();
    co_return sizes;
  }());
  EXPECT_EQ(written, (std::vector<std::uintmax_t>{0, kSpoolBlock, kSpoolBlock + 1}));
}

// A client that writes its whole body before it reads, as curl does, while
// the server refuses the request on its head: the server reads and drops
// the rest for a while before it closes, so the client's writes are not
// reset and it gets to read the refusal.
TEST_F(TransferTest, AnEarlyReplyReachesAClientThatWritesBeforeReading) {
  auto server = start();
  ASSERT_TRUE(server);
  RawClient client(server->port());
  const std::string body(8u << 20, 'x');
  std::string head = request(*server, "PUT", "Docs/x.bin",
                             fmt::format("Content-Length: {}\r\n", kBodyLimit + 1));
  boost::system::error_code ec;
  boost::asio::write(client.socket(), boost::asio::buffer(head), ec);
  std::this_thread::sleep_for(100ms);  // the 413 is written, the server closes
  boost::asio::write(client.socket(), boost::asio::buffer(body), ec);
  EXPECT_FALSE(ec) << "the body could not be sent: " << ec.message();
  EXPECT_THAT(client.read_all(), StartsWith("HTTP/1.1 413 Content Too Large\r\n"));
}

// A client reading a huge file as fast as it can while the run stops: the
// sender is in the middle of a read on the blocking pool or of a write.
TEST_F(TransferTest, StopDuringAOneGibibyteGet) {
  fs::path sparse = folder.path() / "sparse.bin";
  { std::ofstream(sparse, std::ios::binary); }
  fs::resize_file(sparse, 1ull << 30);
  drive->add_file_from("Docs/huge.bin", sparse);
  auto server = start({.stop_limit = 200ms});
  ASSERT_TRUE(server);
  RawClient client(server->port());
  client.send(request(*server, "GET", "Docs/huge.bin"));
  std::atomic<std::uint64_t> received = 0;
  std::thread reader([&] {
    char buffer[65536];
    for (;;) {
      boost::system::error_code ec;
      std::size_t n = client.socket().read_some(boost::asio::buffer(buffer), ec);
      received += n;
      if (ec) break;
    }
  });
  while (received < (32u << 20)) std::this_thread::sleep_for(1ms);
  server->stop();
  reader.join();
  EXPECT_LT(received.load(), (1ull << 30) + 1024) << "the transfer was not cut short";
}

// An upload streaming in while the run stops: the spool is in the middle of
// a write on the blocking pool or waiting for bytes. Its file goes with it.
TEST_F(TransferTest, StopDuringALargePut) {
  auto server = start({.stop_limit = 200ms});
  ASSERT_TRUE(server);
  RawClient client(server->port());
  client.send(request(*server, "PUT", "Docs/large.bin", "Content-Length: 500000000\r\n"));
  std::atomic<bool> sending = true;
  std::atomic<std::uint64_t> sent = 0;
  std::thread writer([&] {
    const std::string block(1 << 20, 'p');
    while (sending) {
      boost::system::error_code ec;
      boost::asio::write(client.socket(), boost::asio::buffer(block), ec);
      if (ec) break;
      sent += block.size();
    }
  });
  while (sent < (64u << 20)) std::this_thread::sleep_for(1ms);
  server->stop();
  sending = false;
  client.close();
  writer.join();
  EXPECT_FALSE(drive->node("Docs/large.bin"));
  for (int i = 0; i < 100; ++i) {
    bool left = false;
    for (const auto& entry : fs::directory_iterator(folder.path()))
      left |= entry.path().filename().string().starts_with("lexoria-drive-upload-");
    if (!left) return;
    std::this_thread::sleep_for(20ms);
  }
  ADD_FAILURE() << "the spooled upload was left behind";
}

}  // namespace
}  // namespace drive_core::testing
