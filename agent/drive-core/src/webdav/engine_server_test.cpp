// The server run over the real Drive engine, its SQLite cache and the
// stand-in service on loopback: what the mapped drive does, end to end, and
// a stop while an upload to the service is still in flight.

#include <random>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/drive-core/src/sync/engine.h"
#include "agent/drive-core/src/testing/engine_over_service.h"
#include "agent/drive-core/src/webdav/dav_test_support.h"
#include "agent/drive-core/src/webdav/server.h"
#include "agent/drive-core/src/webdav/socket_test_support.h"
#include "tests/support/drive_api.h"
#include "tests/support/servico_local.h"

namespace drive_core::testing {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;
using lexoria::teste::DriveApiLocal;
using lexoria::teste::FalhaRota;
using lexoria::teste::ServicoLocal;

constexpr const char* kToken = "webdav-engine-token";

// Sets up the service, the engine and some content, but leaves the server to the test, which calls
// start() with the limits it needs. Requests then travel over a real socket, and results are
// checked on the service side through api, not only in the reply.
class EngineServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EngineOptions options;
    options.temp_dir = folder.path() / "tmp";
    std::filesystem::create_directories(options.temp_dir);
    auto started = start_engine_over_service(kToken, folder.path() / "cache", options);
    ASSERT_TRUE(started) << started.error().mensagem();
    service = std::move(started->service);
    api = std::move(started->drive);
    engine = std::move(started->engine);

    api->put_folder("Processos");
    // The fixed seed gives the same bytes in every run. At 700,001 bytes the content is larger
    // than the file sender's first block of 262,144, and the listing test expects this exact size.
    std::mt19937 generator(11);
    content.resize(700'001);
    for (auto& c : content) c = static_cast<char>(generator());
    api->put_file("Processos/inicial.pdf", content);
    api->put_file("Processos/velho.txt", "apagar");
  }
  // The server goes first, so that no new request reaches a service that has been stopped. The
  // service may be null here, since TearDown also runs after an assertion in SetUp has failed.
  void TearDown() override {
    server.reset();
    if (service) service->parar();
  }

  // Port 0 lets the system pick a free port, which send() reads back from the server. Whatever
  // limits a test passes, upload_dir is replaced by the fixture's folder.
  void start(WebdavLimits limits = {}) {
    limits.upload_dir = folder.path();
    auto started = WebdavServer::start(std::string(kMountId), engine, 0, limits);
    ASSERT_TRUE(started) << started.error().mensagem();
    server = std::move(*started);
  }
  // The path goes into the request line as given, so callers must percent-encode it. Only PUT gets
  // a Content-Length; a body passed with another method would go out without one.
  Reply send(std::string_view method, std::string_view path, std::string headers = "",
             std::string_view body = "") {
    if (method == "PUT") headers += fmt::format("Content-Length: {}\r\n", body.size());
    return parse_reply(send_and_read(
        server->port(), fmt::format("{} {}/{} HTTP/1.1\r\nHost: localhost:{}\r\n{}\r\n{}", method,
                                    webdav_root_prefix(kMountId), path, server->port(), headers,
                                    body)));
  }

  // Declared first and therefore destroyed last: the engine's cache and temporary files live in
  // it.
  TempFolder folder;
  std::unique_ptr<ServicoLocal> service;
  std::shared_ptr<DriveApiLocal> api;
  std::shared_ptr<DriveEngine> engine;
  std::unique_ptr<WebdavServer> server;
  std::string content;
};

TEST_F(EngineServerTest, ListsReadsWritesMovesAndDeletesThroughTheService) {
  start();
  Reply listing = send("PROPFIND", "Processos", "Depth: 1\r\n");
  EXPECT_EQ(listing.status, 207);
  // The folder itself and its two files.
  EXPECT_EQ(listing.count("<D:response>"), 3);
  EXPECT_THAT(listing.body, HasSubstr("/Processos/inicial.pdf</D:href>"));
  EXPECT_THAT(listing.body, HasSubstr("<D:getcontentlength>700001<"));

  Reply file = send("GET", "Processos/inicial.pdf");
  EXPECT_EQ(file.status, 200);
  // Compared as a bool so that a mismatch does not print both 700 kB strings.
  EXPECT_TRUE(file.body == content) << "the downloaded file differs";
  EXPECT_EQ(file.header("ETag"), fmt::format("\"{}\"", *api->item("Processos/inicial.pdf")->etag));

  // The escapes are the UTF-8 bytes of "ç" and "ã"; the service must receive the decoded name.
  Reply created = send("PUT", "Processos/Peti%C3%A7%C3%A3o.txt", "", "texto novo");
  EXPECT_EQ(created.status, 201);
  ASSERT_TRUE(api->item("Processos/Petição.txt"));
  EXPECT_EQ(api->item("Processos/Petição.txt")->content, "texto novo");

  Reply moved = send("MOVE", "Processos/Peti%C3%A7%C3%A3o.txt",
                     fmt::format("Destination: http://localhost:{}{}/Processos/final.txt\r\n",
                                 server->port(), webdav_root_prefix(kMountId)));
  EXPECT_EQ(moved.status, 201);
  EXPECT_FALSE(api->item("Processos/Petição.txt"));
  EXPECT_TRUE(api->item("Processos/final.txt"));

  EXPECT_EQ(send("DELETE", "Processos/velho.txt").status, 204);
  EXPECT_FALSE(api->item("Processos/velho.txt"));

  // Listed a second time through the same engine, so a listing remembered from before the writes
  // would show up as a stale name.
  Reply after = send("PROPFIND", "Processos", "Depth: 1\r\n");
  EXPECT_THAT(after.body, HasSubstr("/Processos/final.txt</D:href>"));
  EXPECT_EQ(after.body.find("velho.txt"), std::string::npos);
}

// The run stops while the engine's upload waits for the service. The
// upload's blocking call outlives the connection and the run's runtime; it
// finishes on its own, touching nothing they owned.
TEST_F(EngineServerTest, StopDuringAnUploadToTheService) {
  // The delay must be far longer than the stop limit: 1500 ms against 100 ms leaves the upload
  // pending when the stop gives up waiting. It is set before the PUT is sent, so that this upload
  // meets it.
  service->falhar("POST", api->pattern("upload"), FalhaRota{.atraso = 1500ms});
  start({.stop_limit = 100ms});
  RawClient client(server->port());
  const std::string body(3u << 20, 'u');
  client.send(fmt::format("PUT {}/Processos/grande.bin HTTP/1.1\r\nHost: localhost:{}\r\n"
                          "Content-Length: {}\r\n\r\n",
                          webdav_root_prefix(kMountId), server->port(), body.size()) +
              body);
  // Wait until the upload has reached the service.
  for (int i = 0; i < 500 && service->diario("POST", std::string(DriveApiLocal::kPrefix) + "/upload").empty(); ++i)
    std::this_thread::sleep_for(10ms);
  // Polls for up to about five seconds (500 times 10 ms). Without a request at the service, the
  // stop would not be tested during an upload, so the test ends here.
  ASSERT_FALSE(service->diario("POST", std::string(DriveApiLocal::kPrefix) + "/upload").empty());
  // The client stays connected until the stop has returned; closing earlier would let the
  // disconnect, not the stop, end the request.
  server->stop();
  client.close();
  // The abandoned upload completes at the service.
  for (int i = 0; i < 500 && api->uploads().empty(); ++i) std::this_thread::sleep_for(10ms);
  // Exactly one: the upload is neither lost with the connection nor sent again.
  EXPECT_EQ(api->uploads().size(), 1u);
  std::this_thread::sleep_for(200ms);  // and its call returns and lets go
}

}  // namespace
}  // namespace drive_core::testing
