/*
 * Sends WebDAV requests through the dispatcher to a drive double whose online state, cache and
 * failures a test can set, then checks the reply, the drive's journal and the log. The fixture
 * fills a small tree before a test starts, and the expected counts and statuses depend on it.
 * Requests enter by item path, by full target or as raw bytes, depending on how much of the
 * request line is being tested. Locks taken in a test last into its later requests, so the order
 * of requests matters.
 */
#include "agent/drive-core/src/webdav/dispatcher.h"

#include "base/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/drive-core/src/webdav/dav_test_support.h"

namespace drive_core::testing {
namespace {

using ::testing::HasSubstr;

class DispatcherTest : public DavFixture {
 protected:
  // The PROPFIND counts below rest on this tree: Docs holds two direct children, Sub holds one
  // more a level down, and the root holds two folders. Fixed and its file are both read-only, so
  // the guard can be tried on a folder as well as on a file.
  void SetUp() override {
    drive->add_folder("Docs");
    drive->add_file("Docs/a.txt", "alpha", "e-a");
    drive->add_folder("Docs/Sub");
    drive->add_file("Docs/Sub/b.txt", "beta", "e-b");
    drive->add_folder("Fixed", /*read_only=*/true);
    drive->add_file("Fixed/ro.txt", "read only", "e-ro", /*read_only=*/true);
  }

  // Returns the bare token, without the angle brackets of the Lock-Token header, so callers put it
  // back in brackets inside an If header. The fallback "<>" keeps substr in range when the header
  // is absent: the result is then an empty token, not an exception.
  std::string lock(std::string_view path) {
    Reply reply = at("LOCK", path);
    EXPECT_EQ(reply.status, 200);
    auto token = reply.header("Lock-Token").value_or("<>");
    return token.substr(1, token.size() - 2);
  }
};

TEST_F(DispatcherTest, OptionsAnswersAnyTargetWithTheFourDavLines) {
  for (std::string target : std::vector<std::string>{"*", "/", "/elsewhere", url("Docs")}) {
    Reply reply = send("OPTIONS", target);
    EXPECT_EQ(reply.status, 200) << target;
    EXPECT_EQ(reply.head,
              "HTTP/1.1 200 OK\r\n" + std::string(kOptionsHeaders) +
                  "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  }
  // The comparison above builds its expectation from the same constant, so it would not notice an
  // edit to that constant; the fixed length catches one that adds or drops bytes.
  EXPECT_EQ(kOptionsHeaders.size(), 184u);
}

// Method names are case-sensitive: "get" is an unknown method, not a GET. The target is judged
// first, which is why an unknown method gives 404 outside the mount prefix and 405 inside it.
// Above the mount only PROPFIND gets an answer, 207, while GET and PUT there get 404.
TEST_F(DispatcherTest, RoutingIsByExactMethodBytes) {
  struct Case {
    std::string method;
    std::string target;
    int status;
  };
  const std::vector<Case> cases = {
      {"get", url("Docs/a.txt"), 405},
      {"options", url("Docs"), 405},
      {"options", "*", 404},  // outside the prefix before any routing
      {"COPY", url("Docs/a.txt"), 405},
      {"BREW", url("Docs"), 405},
      {"COPY", url("Docs/~$a.docx"), 403},  // local-only names have their own rules
      {"GET", "/", 404},
      {"PUT", "/drive", 404},
      {"GET", "/drive/ffffffffffffffffffffffffffffffff/Lexoria/Docs/a.txt", 404},
      {"PROPFIND", "/", 207},
      {"PROPFIND", "/drive", 207},
      {"GET", url("Docs/a.txt"), 200},
  };
  for (const auto& c : cases) {
    Reply reply = send(c.method, c.target);
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.target;
  }
  EXPECT_EQ(send("get", url("Docs/a.txt")).head.find("Allow:"), std::string::npos);
}

TEST_F(DispatcherTest, RequestLineWithoutTargetOrWithoutLines) {
  EXPECT_EQ(send_raw("PROPFIND\r\n\r\n").status, 207);  // PROPFIND "/" is the stub
  EXPECT_EQ(send_raw("\r\n\r\n").status, 404);          // a blank line is GET "/"

  // Calls the handler directly, because what counts here is the error it returns and that nothing
  // at all was written to the connection.
  ScriptedConnection connection;
  DavRequest empty{"", EmptyBody{}};
  auto handled = run_coroutine(webdav_handle(connection, empty, shared));
  ASSERT_FALSE(handled);
  EXPECT_EQ(handled.error().mensagem(), "empty request");
  EXPECT_TRUE(connection.written.empty());
}

// Only SP separates the words of a request line. A raw no-break space (or a
// tab) inside a target is part of the name; splitting on it once wrote to
// and deleted the wrong items.
TEST_F(DispatcherTest, RequestLineWordsAreSeparatedBySpaceOnly) {
  // Both folders must exist: if the target were cut at the no-break space, the DELETE below would
  // find a real "Processos" and remove it.
  drive->add_folder("Processos");
  drive->add_folder("Processos\u00a0(c\u00f3pia)");
  EXPECT_EQ(at("PUT", "Docs/Relat\u00f3rio\u00a0final.txt", "", "texto").status, 201);
  EXPECT_EQ(drive->content("Docs/Relat\u00f3rio\u00a0final.txt"), "texto");
  EXPECT_FALSE(drive->node("Docs/Relat\u00f3rio"));

  EXPECT_EQ(at("DELETE", "Processos\u00a0(c\u00f3pia)").status, 204);
  EXPECT_FALSE(drive->node("Processos\u00a0(c\u00f3pia)"));
  EXPECT_TRUE(drive->node("Processos"));

  // With a tab after GET, the first word is the method and path together, and "HTTP/1.1" becomes
  // the target. That lies outside the prefix, hence 404. A run of several spaces, as in the next
  // request, still counts as one separator.
  EXPECT_EQ(send_raw("GET\t" + url("Docs/a.txt") + " HTTP/1.1\r\n\r\n").status, 404);
  EXPECT_EQ(send_raw("GET   " + url("Docs/a.txt") + "   HTTP/1.1\r\n\r\n").status, 200);
}

TEST_F(DispatcherTest, WriteGuardsRunInOrderOfflineLockedReadOnly) {
  // Every write method on a read-only, locked item: each guard in turn is
  // lifted to reveal the next one.
  struct Case {
    std::string method;
    std::string path;
    std::string extra;
    int read_only_status;  // what is left once online and unlocked
  };
  const std::vector<Case> cases = {
      {"PUT", "Fixed/ro.txt", "", 403},
      {"DELETE", "Fixed/ro.txt", "", 403},
      {"MOVE", "Fixed/ro.txt", "Destination: " + url("Docs/moved.txt") + "\r\n", 403},
      {"MKCOL", "Fixed/new", "", 201},  // no read-only guard: the service decides
  };
  // The lock is on the folder, yet it must also stop writes to ro.txt inside it and the creation
  // of a new child. Taking it needs no write permission on the folder.
  std::string folder_token = lock("Fixed");
  for (const auto& c : cases) {
    drive->set_online(false);
    // All three obstacles are present here, so 503 shows that the offline check comes before the
    // lock and read-only checks.
    Reply offline = at(c.method, c.path, c.extra);
    EXPECT_EQ(offline.status, 503) << c.method;
    EXPECT_EQ(offline.header("Retry-After"), "10");

    drive->set_online(true);
    EXPECT_EQ(at(c.method, c.path, c.extra).status, 423) << c.method;

    // Presenting the token lifts the lock guard for this request only; the lock itself stays, so
    // the next case meets 423 again.
    Reply last = at(c.method, c.path, c.extra + "If: (<" + folder_token + ">)\r\n");
    EXPECT_EQ(last.status, c.read_only_status) << c.method;
    if (c.read_only_status == 403) EXPECT_EQ(last.body, "Este item é só leitura no Lexoria.");
  }
  // The refusals must come before the engine is called, not be the engine's own answer passed on.
  EXPECT_EQ(drive->count("upload_file"), 0);
  EXPECT_EQ(drive->count("delete_path"), 0);
  EXPECT_EQ(drive->count("move_path"), 0);
}

TEST_F(DispatcherTest, ReadsAndPropertiesPassNoWriteGuard) {
  // The token is dropped on purpose: the requests below carry no If header, and still none of them
  // may end in 423 or 503.
  lock("Docs");
  drive->set_online(false);
  EXPECT_EQ(at("GET", "Docs/a.txt").status, 200);
  EXPECT_EQ(at("HEAD", "Docs/a.txt").status, 200);
  EXPECT_EQ(at("PROPFIND", "Docs").status, 207);
  EXPECT_EQ(at("PROPPATCH", "Docs/a.txt", "",
               "<D:propertyupdate xmlns:D=\"DAV:\"><D:set><D:prop><Z:x xmlns:Z=\"urn:z\"/>"
               "</D:prop></D:set></D:propertyupdate>")
                .status,
            207);
}

TEST_F(DispatcherTest, AuthorizationNeverChangesTheReply) {
  Reply without = at("PROPFIND", "Docs", "Depth: 1\r\n");
  Reply with = at("PROPFIND", "Docs", "Depth: 1\r\nAuthorization: Basic dXNlcjpwYXNz\r\n");
  EXPECT_EQ(without.status, 207);
  EXPECT_EQ(with.body, without.body);
}

TEST_F(DispatcherTest, PropfindDepth) {
  struct Case {
    std::string path;
    std::string depth_header;
    int responses;
  };
  // The counts include the item itself: Docs, a.txt and Sub make 3. If infinity were honoured,
  // Sub/b.txt would make it 4.
  const std::vector<Case> cases = {
      {"Docs", "", 3},                       // absent: one level
      {"Docs", "Depth: 1\r\n", 3},
      {"Docs", "Depth: infinity\r\n", 3},    // never deeper than one level
      {"Docs", "Depth:  0 \r\n", 1},
      {"Docs/a.txt", "Depth: 0\r\n", 1},
      {"Docs/a.txt", "Depth: 1\r\n", 1},
      {"", "Depth: 0\r\n", 1},
      {"", "Depth: 1\r\n", 3},  // Docs and Fixed
  };
  for (const auto& c : cases) {
    Reply reply = at("PROPFIND", c.path, c.depth_header);
    EXPECT_EQ(reply.status, 207) << c.path << " " << c.depth_header;
    EXPECT_EQ(reply.count("<D:response>"), c.responses) << c.path << " " << c.depth_header;
  }
}

TEST_F(DispatcherTest, PropfindOfTheRootAtDepthZeroAsksTheEngineNothing) {
  at("PROPFIND", "", "Depth: 0\r\n");
  // The journal holds calls made by the dispatcher, not the items added in SetUp, so it is empty
  // unless the request reached the engine.
  EXPECT_TRUE(drive->journal().empty());
}

TEST_F(DispatcherTest, PropfindFailuresAndMissingItems) {
  EXPECT_EQ(at("PROPFIND", "Docs/none.txt").status, 404);

  // Offline and not cached reads as a missing item, 404, whereas an engine error further down
  // gives 503.
  drive->set_online(false);
  drive->add_file("Docs/uncached.txt", "x");
  drive->set_cached("Docs/uncached.txt", false);
  EXPECT_EQ(at("PROPFIND", "Docs/uncached.txt").status, 404);

  drive->set_online(true);
  drive->fail("lookup", Erro("resolve: connection refused"));
  // The capture has to exist before the failing requests. The client gets a fixed text, and the
  // cause goes only to the log, worded differently for a failed stat and a failed listing.
  base::CapturaLog logs;
  Reply failed = at("PROPFIND", "Docs/a.txt");
  EXPECT_EQ(failed.status, 503);
  EXPECT_EQ(failed.body, "Drive contents are temporarily unavailable.");
  EXPECT_TRUE(logs.contem("PROPFIND stat failed for \"Docs/a.txt\": resolve: connection refused"));

  drive->fail("list_folder", Erro("tree: timed out"));
  EXPECT_EQ(at("PROPFIND", "Docs").status, 503);
  EXPECT_TRUE(logs.contem("PROPFIND failed for \"Docs\": tree: timed out"));
}

TEST_F(DispatcherTest, ListingsHideDriveJunkAndShowLocalJunkLast) {
  drive->add_file("Docs/desktop.ini", "from the service");
  drive->add_file("Docs/._Foto.jpg", "from the service");
  // The answer is 201 although the drive already has a desktop.ini: the local item is kept apart
  // from the drive's item of the same name.
  Reply put = at("PUT", "Docs/desktop.ini", "", "[.ShellClassInfo]");
  EXPECT_EQ(put.status, 201);

  Reply listing = at("PROPFIND", "Docs", "Depth: 1\r\n");
  const std::string shown = "<D:displayname>desktop.ini</D:displayname>";
  EXPECT_EQ(listing.count(shown), 1);
  EXPECT_EQ(listing.count("._Foto.jpg"), 0);
  EXPECT_LT(listing.body.find("Sub"), listing.body.find("desktop.ini"));
  EXPECT_LT(listing.body.find("desktop.ini"), listing.body.find("</D:multistatus>"));
  // The length tells which desktop.ini is listed: the local body has 17 bytes, the drive's text
  // has 16.
  EXPECT_THAT(listing.body, HasSubstr("<D:getcontentlength>17</D:getcontentlength>"));
  // A listing of the folder written with its trailing "/" is the same folder.
  EXPECT_EQ(at("PROPFIND", "Docs/", "Depth: 1\r\n").count(shown), 1);
  EXPECT_EQ(at("PROPFIND", "Docs", "Depth: 0\r\n").count(shown), 0);
}

TEST_F(DispatcherTest, TrailingSlashNamesTheSameItem) {
  EXPECT_EQ(at("MKCOL", "Docs/New/").status, 201);
  EXPECT_TRUE(drive->node("Docs/New"));
  // The parent and the name must be split after the trailing slash is dropped; otherwise the name
  // would come out empty.
  EXPECT_EQ(drive->journal().back(), "create_folder Docs New");

  EXPECT_EQ(at("DELETE", "Fixed/").status, 403);  // the read-only guard sees the folder
  std::string token = lock("Docs/");
  EXPECT_EQ(at("PUT", "Docs/x.txt", "", "x").status, 423);
  // A PUT onto the locked folder itself also stops at the lock, before its being a folder matters.
  EXPECT_EQ(at("PUT", "Docs", "", "x").status, 423);
  EXPECT_EQ(at("DELETE", "Docs/Sub/", "If: (<" + token + ">)\r\n").status, 204);
}

}  // namespace
}  // namespace drive_core::testing
