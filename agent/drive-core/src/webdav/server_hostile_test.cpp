// The server run against clients that misbehave: foreign pages, clients that
// stop reading or never finish, more connections than it will hold, bodies it
// must not spool.

#include <sys/resource.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/drive-core/src/webdav/dav_test_support.h"
#include "agent/drive-core/src/webdav/junk_files.h"
#include "agent/drive-core/src/webdav/server.h"
#include "agent/drive-core/src/webdav/server_test_support.h"
#include "agent/drive-core/src/webdav/socket_test_support.h"
#include "base/log.h"

namespace drive_core::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

class HostileClientTest : public ServerFixture {
 protected:
  HostileClientTest() { drive->add_file("Docs/a.txt", "alpha", "e-a"); }

  std::string host(const WebdavServer& server) const {
    return fmt::format("Host: 127.0.0.1:{}\r\n", server.port());
  }
  std::size_t spooled_uploads() const {
    std::size_t n = 0;
    for (const auto& entry : fs::directory_iterator(folder.path()))
      if (entry.path().filename().string().starts_with("lexoria-drive-upload-")) ++n;
    return n;
  }
  // Waits (at most 10 s) until a captured event contains `text`.
  static bool wait_for_log(const base::CapturaLog& logs, std::string_view text) {
    for (int i = 0; i < 1000; ++i) {
      if (logs.contem(text)) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
};

// A page that rebinds its own name to 127.0.0.1 reaches the port, but its
// requests name the page's host, and scripts' requests carry Origin.
TEST_F(HostileClientTest, RequestsFromWebPagesAreRefusedBeforeTheirBody) {
  auto server = start();
  ASSERT_TRUE(server);
  base::CapturaLog logs;
  std::string put = fmt::format(
      "PUT {}/Docs/evil.txt HTTP/1.1\r\nHost: evil.example:{}\r\nContent-Length: 4\r\n\r\nevil",
      prefix(), server->port());
  Reply refused = parse_reply(send_and_read(server->port(), put));
  EXPECT_EQ(refused.status, 403);
  EXPECT_FALSE(drive->node("Docs/evil.txt"));
  EXPECT_TRUE(logs.contem("refused a request for Host \"evil.example:"));

  std::string propfind = fmt::format("PROPFIND {}/Docs HTTP/1.1\r\n{}Origin: http://evil.example\r\n\r\n",
                                     prefix(), host(*server));
  Reply with_origin = parse_reply(send_and_read(server->port(), propfind));
  EXPECT_EQ(with_origin.status, 403);
  EXPECT_EQ(with_origin.body.find("a.txt"), std::string::npos);
  EXPECT_TRUE(logs.contem("refused a request carrying Origin \"http://evil.example\""));

  for (std::string name : {"127.0.0.1", "localhost", "[::1]"}) {
    std::string get = fmt::format("GET {}/Docs/a.txt HTTP/1.1\r\nHost: {}:{}\r\n\r\n", prefix(),
                                  name, server->port());
    EXPECT_EQ(parse_reply(send_and_read(server->port(), get)).status, 200) << name;
  }
}

TEST_F(HostileClientTest, ExpectContinueIsAnsweredBeforeTheBody) {
  auto server = start();
  ASSERT_TRUE(server);
  RawClient client(server->port());
  client.send(fmt::format("PUT {}/Docs/b.txt HTTP/1.1\r\n{}Expect: 100-continue\r\n"
                          "Content-Length: 5\r\n\r\n",
                          prefix(), host(*server)));
  std::string interim;
  while (interim.find("\r\n\r\n") == std::string::npos) {
    char buffer[256];
    boost::system::error_code ec;
    std::size_t n = client.socket().read_some(boost::asio::buffer(buffer), ec);
    ASSERT_FALSE(ec) << "no interim reply before the body";
    interim.append(buffer, n);
  }
  EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  client.send("bravo");
  Reply reply = parse_reply(client.read_all());
  EXPECT_EQ(reply.status, 201);
  EXPECT_EQ(drive->content("Docs/b.txt"), "bravo");

  // A body refused on its announced size gets no invitation to send it.
  std::string raw = send_and_read(
      server->port(), fmt::format("PUT {}/Docs/c HTTP/1.1\r\n{}Expect: 100-continue\r\n"
                                  "Content-Length: 524288001\r\n\r\n",
                                  prefix(), host(*server)));
  EXPECT_THAT(raw, StartsWith("HTTP/1.1 413 "));
}

// The body of a PUT outside the mount is neither waited for nor spooled.
TEST_F(HostileClientTest, APutOutsideTheMountIsAnsweredWithoutItsBody) {
  auto server = start({.read_limit = 30s});
  ASSERT_TRUE(server);
  RawClient client(server->port());
  client.send(fmt::format("PUT /elsewhere/x.bin HTTP/1.1\r\n{}Content-Length: 100000000\r\n\r\n"
                          "only the start",
                          host(*server)));
  Reply reply = parse_reply(client.read_all());
  EXPECT_EQ(reply.status, 404);
  EXPECT_EQ(spooled_uploads(), 0u);
}

// Once a 200 head and part of its body are out, a failure can only cut the
// connection: a 500 appended to the stream would be read as file content.
TEST_F(HostileClientTest, AReadFailureInsideABodyClosesTheConnection) {
  // A folder where a local-only file should be: it opens and has a size,
  // but reading it fails after the head has gone out.
  fs::path local = junk_file_path(local_only_root(drive->cache_folder()), "Docs", "._broken");
  fs::create_directories(local / "inside");
  auto server = start();
  ASSERT_TRUE(server);
  base::CapturaLog logs;
  std::string raw = send_and_read(
      server->port(), fmt::format("GET {}/Docs/._broken HTTP/1.1\r\n{}\r\n", prefix(), host(*server)));
  EXPECT_THAT(raw, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_EQ(raw.find("500 Internal Server Error"), std::string::npos) << raw;
  EXPECT_TRUE(wait_for_log(logs, "request failed: read file: "));
}

TEST_F(HostileClientTest, ConnectionsBeyondTheLimitGet503AtOnce) {
  auto server = start({.read_limit = 20s, .max_connections = 2});
  ASSERT_TRUE(server);
  base::CapturaLog logs;
  RawClient idle1(server->port()), idle2(server->port());
  // The two idle ones are admitted in order; give the accept loop a moment.
  idle1.send("GET ");
  idle2.send("GET ");
  std::this_thread::sleep_for(200ms);
  std::string raw = send_and_read(server->port(), "GET / HTTP/1.1\r\n\r\n");
  EXPECT_THAT(raw, StartsWith("HTTP/1.1 503 Service Unavailable\r\n"));
  EXPECT_TRUE(logs.contem("WebDAV connection limit of 2 reached"));
  idle1.close();
  idle2.close();
  // Places free up as connections end.
  for (int i = 0; i < 200; ++i) {
    std::string again = send_and_read(
        server->port(), fmt::format("GET {}/Docs/a.txt HTTP/1.1\r\n{}\r\n", prefix(), host(*server)));
    if (again.starts_with("HTTP/1.1 200 ")) return;
    std::this_thread::sleep_for(20ms);
  }
  ADD_FAILURE() << "the limit never freed up";
}

// A client that stops reading a long reply must not hold it forever.
TEST_F(HostileClientTest, AWriteThatMakesNoProgressEndsTheConnection) {
  drive->add_file("Docs/big.bin", std::string(32 << 20, 'b'));
  auto server = start({.write_stall_limit = 300ms});
  ASSERT_TRUE(server);
  base::CapturaLog logs;
  RawClient client(server->port());
  client.send(fmt::format("GET {}/Docs/big.bin HTTP/1.1\r\n{}\r\n", prefix(), host(*server)));
  // Never read: the socket buffers fill and the server's write stalls.
  EXPECT_TRUE(wait_for_log(logs, "request failed: write response: "));
  EXPECT_TRUE(logs.contem("timed out"));
}

// Without descriptors the accept fails over and over; the loop must pause
// and report it now and then, not spin through thousands of lines. The
// process's descriptor limit is lowered for the test and then restored.
TEST_F(HostileClientTest, FailingAcceptsArePausedAndTheirLogLimited) {
  auto server = start({.accept_retry_pause = 50ms});
  ASSERT_TRUE(server);
  base::CapturaLog logs;
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  std::size_t open = 0;
  for ([[maybe_unused]] const auto& fd : fs::directory_iterator("/proc/self/fd")) ++open;
  rlimit lowered = saved;
  lowered.rlim_cur = open + 16;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  // Connecting clients take every descriptor left; the server's accepts
  // then fail with "too many open files". Plain sockets, so that nothing
  // throws once no descriptor is left (the sanitizers' runtime then cannot
  // open what it needs to handle an exception).
  std::vector<int> clients;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(server->port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < 64; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    clients.push_back(fd);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) break;
  }
  std::this_thread::sleep_for(1500ms);
  std::size_t lines = 0;
  for (const auto& e : logs.eventos()) lines += e.mensagem.starts_with("WebDAV accept failed");
  for (int fd : clients) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_GE(lines, 1u) << "no accept failed";
  EXPECT_LE(lines, 3u) << "one line a second at most";
  // Descriptors back, the server serves again.
  std::string raw = send_and_read(
      server->port(), fmt::format("GET {}/Docs/a.txt HTTP/1.1\r\n{}\r\n", prefix(), host(*server)));
  EXPECT_THAT(raw, StartsWith("HTTP/1.1 200 "));
}

}  // namespace
}  // namespace drive_core::testing
