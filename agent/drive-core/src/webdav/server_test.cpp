#include "agent/drive-core/src/webdav/server.h"

#include <memory>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "agent/drive-core/src/webdav/dav_test_support.h"
#include "agent/drive-core/src/webdav/server_test_support.h"
#include "agent/drive-core/src/webdav/socket_test_support.h"

namespace drive_core::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

class ServerTest : public ServerFixture {
 protected:
  ServerTest() { drive->add_file("Docs/a.txt", "alpha", "e-a"); }
};

TEST_F(ServerTest, ServesOneRequestPerConnection) {
  auto server = start();
  ASSERT_TRUE(server);
  EXPECT_EQ(server->mount_url(),
            fmt::format("http://127.0.0.1:{}{}", server->port(), prefix()));
  std::string get = fmt::format("GET {}/Docs/a.txt HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n",
                                prefix(), server->port());
  Reply reply = parse_reply(send_and_read(server->port(), get + get));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "alpha");  // the second request is never answered
  EXPECT_EQ(reply.header("Connection"), "close");
}

// Connections that queue up before the server takes any are all taken
// and served, more of them than one run of accepts handles at a time.
TEST_F(ServerTest, ConnectionsThatArriveTogetherAreAllServed) {
  auto server = start();
  ASSERT_TRUE(server);
  std::string get = fmt::format("GET {}/Docs/a.txt HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n",
                                prefix(), server->port());
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 40; ++i) {
    clients.push_back(std::make_unique<RawClient>(server->port()));
    clients.back()->send(get);
  }
  for (auto& client : clients) {
    Reply reply = parse_reply(client->read_all());
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "alpha");
  }
}

TEST_F(ServerTest, APortInUseIsReportedOnReadiness) {
  auto first = start();
  ASSERT_TRUE(first);
  base::CapturaLog logs;
  auto second = WebdavServer::start(std::string(kMountId), drive, first->port());
  ASSERT_FALSE(second);
  EXPECT_TRUE(logs.contem(fmt::format("WebDAV server failed to bind 127.0.0.1:{}: ", first->port())));
  EXPECT_FALSE(logs.contem("listening"));
}

TEST_F(ServerTest, ReadingIsBoundedInTime) {
  auto server = start({.read_limit = 300ms});
  ASSERT_TRUE(server);
  Reply silent = parse_reply(send_and_read(server->port(), ""));
  EXPECT_EQ(silent.status, 408);
  EXPECT_EQ(silent.body, "Request timed out.");

  Reply partial = parse_reply(send_and_read(
      server->port(), "PUT " + prefix() + "/Docs/p.txt HTTP/1.1\r\nContent-Length: 100\r\n\r\n12345"));
  EXPECT_EQ(partial.status, 408);
  EXPECT_FALSE(drive->node("Docs/p.txt"));
}

TEST_F(ServerTest, ReaderRefusalsAreAnswered) {
  auto server = start();
  ASSERT_TRUE(server);
  base::CapturaLog logs;
  Reply large = parse_reply(send_and_read(
      server->port(),
      "PUT " + prefix() + "/Docs/big HTTP/1.1\r\nContent-Length: 524288001\r\n\r\n"));
  EXPECT_EQ(large.status, 413);
  EXPECT_EQ(large.reason, "Content Too Large");
  EXPECT_EQ(large.body, "O arquivo passa do limite de 500 MB do Drive.");
  EXPECT_TRUE(logs.eventos("drive_core::webdav::server").size() == 0 ||
              !logs.contem("failed to read request"));

  Reply no_length =
      parse_reply(send_and_read(server->port(), "PUT " + prefix() + "/Docs/x HTTP/1.1\r\n\r\nbytes"));
  EXPECT_EQ(no_length.status, 411);
  EXPECT_FALSE(drive->node("Docs/x"));

  Reply huge_head = parse_reply(send_and_read(server->port(), "GET / HTTP/1.1\r\nX: " + std::string(70000, 'a')));
  EXPECT_EQ(huge_head.status, 400);
  EXPECT_EQ(huge_head.body, "request headers too large");
  EXPECT_TRUE(logs.contem("failed to read request: request headers too large"));
}

TEST_F(ServerTest, AClientThatClosesAtOnceIsAnUnreadableRequest) {
  auto server = start();
  ASSERT_TRUE(server);
  base::CapturaLog logs;
  {
    RawClient client(server->port());
    client.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send);
    EXPECT_EQ(parse_reply(client.read_all()).status, 400);
  }
  for (int i = 0; i < 100 && !logs.contem("failed to read request: "); ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(logs.contem("failed to read request: "));
}

TEST_F(ServerTest, AnErrorReplyReachesAClientThatIsStillUploading) {
  auto server = start();
  ASSERT_TRUE(server);
  RawClient client(server->port());
  client.send("PUT " + prefix() + "/Docs/big HTTP/1.1\r\nContent-Length: 900000000\r\n\r\n");
  std::thread uploader([&] {
    std::string chunk(1 << 16, 'x');
    for (int i = 0; i < 64; ++i) client.send(chunk);  // stops quietly once refused
  });
  std::string raw = client.read_all();
  uploader.join();
  EXPECT_EQ(parse_reply(raw).status, 413);
}

// Offline the refusal comes before the body: the client is told at once,
// not after sending hundreds of megabytes. A junk file still goes to this
// computer's own store.
TEST_F(ServerTest, OfflineAPutIsRefusedBeforeItsBody) {
  auto server = start();
  ASSERT_TRUE(server);
  drive->set_online(false);
  RawClient client(server->port());
  client.send("PUT " + prefix() + "/Docs/big HTTP/1.1\r\nContent-Length: 900000000\r\n\r\n");
  Reply refused = parse_reply(client.read_all());
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.header("Retry-After"), "10");
  EXPECT_FALSE(drive->node("Docs/big"));

  Reply junk = parse_reply(send_and_read(
      server->port(), "PUT " + prefix() + "/Docs/~$big HTTP/1.1\r\nContent-Length: 2\r\n\r\nok"));
  EXPECT_EQ(junk.status, 201);
}

TEST_F(ServerTest, HandlerFailuresBecome500) {
  auto server = start();
  ASSERT_TRUE(server);
  base::CapturaLog logs;
  Reply reply = parse_reply(
      send_and_read(server->port(), "MOVE " + prefix() + "/Docs/a.txt HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body, "Drive request failed.");
  EXPECT_TRUE(logs.contem("request failed: MOVE missing Destination header"));
}

TEST_F(ServerTest, LocksGoWithTheRun) {
  std::string lock = "LOCK " + prefix() + "/Docs/a.txt HTTP/1.1\r\n\r\n";
  std::string put =
      "PUT " + prefix() + "/Docs/a.txt HTTP/1.1\r\nContent-Length: 1\r\n\r\nx";
  {
    auto server = start();
    ASSERT_TRUE(server);
    EXPECT_EQ(parse_reply(send_and_read(server->port(), lock)).status, 200);
    EXPECT_EQ(parse_reply(send_and_read(server->port(), put)).status, 423);
  }
  auto again = start();
  ASSERT_TRUE(again);
  EXPECT_EQ(parse_reply(send_and_read(again->port(), put)).status, 204);
}

TEST_F(ServerTest, StopEndsTheRunAndFreesThePort) {
  auto server = start();
  ASSERT_TRUE(server);
  std::uint16_t port = server->port();
  base::CapturaLog logs;
  server->stop();
  EXPECT_TRUE(logs.contem(fmt::format("WebDAV server on loopback port {} shutting down", port)));
  auto next = WebdavServer::start(std::string(kMountId), drive, port);
  EXPECT_TRUE(next);
}

// A stop that arrives before the run has begun accepting (the mount gives
// up at once) must still end it.
TEST_F(ServerTest, AStopRightAfterTheStartEndsTheRun) {
  for (int i = 0; i < 50; ++i) {
    auto server = WebdavServer::start(std::string(kMountId), drive, 0);
    ASSERT_TRUE(server);
  }  // each is stopped and joined here
}

TEST_F(ServerTest, ByteRangesOverSockets) {
  std::string content;
  for (int i = 0; i < 1000; ++i) content += static_cast<char>('a' + i % 26);
  drive->add_file("Docs/k.bin", content, "e-k");
  drive->add_file("Docs/empty.bin", "", "e-0");
  auto server = start();
  ASSERT_TRUE(server);
  struct Case {
    std::string file;
    std::string range;
    int status;
    std::string content_range;  // for 206 and 416
    std::size_t length;
  };
  const std::vector<Case> cases = {
      {"k.bin", "bytes=0-499", 206, "bytes 0-499/1000", 500},
      {"k.bin", "bytes=500-", 206, "bytes 500-999/1000", 500},
      {"k.bin", "bytes=-200", 206, "bytes 800-999/1000", 200},
      {"k.bin", "bytes=-5000", 206, "bytes 0-999/1000", 1000},
      {"k.bin", "bytes=0-99999", 206, "bytes 0-999/1000", 1000},
      {"k.bin", "bytes=+5-+9", 206, "bytes 5-9/1000", 5},
      {"k.bin", "  bytes= 3 - 4  ", 206, "bytes 3-4/1000", 2},
      {"k.bin", "bytes=1000-", 416, "bytes */1000", 0},
      {"k.bin", "bytes=-0", 416, "bytes */1000", 0},
      {"k.bin", "bytes=5-2", 416, "bytes */1000", 0},
      {"k.bin", "bytes=0-1,5-6", 200, "", 1000},
      {"k.bin", "Bytes=0-1", 200, "", 1000},
      {"k.bin", "bytes=7", 200, "", 1000},
      {"k.bin", "bytes=-", 200, "", 1000},
      {"k.bin", "bytes=x-1", 200, "", 1000},
      {"k.bin", "bytes=18446744073709551616-", 200, "", 1000},
      {"empty.bin", "bytes=0-", 416, "bytes */0", 0},
      {"empty.bin", "bytes=-5", 200, "", 0},
  };
  for (const auto& c : cases) {
    Reply reply = parse_reply(send_and_read(
        server->port(), "GET " + prefix() + "/Docs/" + c.file + " HTTP/1.1\r\nRange: " + c.range +
                            "\r\n\r\n"));
    SCOPED_TRACE(c.file + " " + c.range);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body.size(), c.length);
    if (!c.content_range.empty()) EXPECT_EQ(reply.header("Content-Range"), c.content_range);
    if (c.status == 206) {
      auto start = std::stoul(c.content_range.substr(6));
      EXPECT_EQ(reply.body, content.substr(start, c.length));
    }
  }
}

}  // namespace
}  // namespace drive_core::testing
