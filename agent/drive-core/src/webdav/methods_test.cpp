/*
 * Sends requests through the DavFixture to a fake drive and checks both sides: the reply the
 * client sees and the calls the drive received. The drive's journal and call counts show whether a
 * refusal came before or after the engine was asked, which a status alone cannot tell. Failures
 * are injected by the name of the engine call, and captured logs show which failures are reported.
 * The tables run their cases in order on one drive, so an earlier case can prepare or disturb a
 * later one.
 */
#include "agent/drive-core/src/webdav/methods.h"

#include "base/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/drive-core/src/webdav/dav_test_support.h"

namespace drive_core::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The tags are given explicitly so the tests can name them in If-Match and in the expected ETag.
class MethodsTest : public DavFixture {
 protected:
  void SetUp() override {
    drive->add_folder("Docs");
    drive->add_file("Docs/a.txt", "alpha", "abc");
    drive->add_file("Docs/b.txt", "beta", "e-b");
    drive->add_file("Docs/ro.txt", "read only", "e-ro", /*read_only=*/true);
  }
};

TEST_F(MethodsTest, GetServesFilesAndTheRoot) {
  Reply file = at("GET", "Docs/a.txt");
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.body, "alpha");
  // The drive holds the bare tag abc; the quotes are added for the header.
  EXPECT_EQ(file.header("ETag"), "\"abc\"");

  Reply root = at("GET", "");
  EXPECT_EQ(root.status, 200);
  EXPECT_EQ(root.body, "");

  base::CapturaLog logs;
  // A folder is not listed by GET: opening it fails, which gives the same 404 as a missing file,
  // and the reason is found only in the log.
  EXPECT_EQ(at("GET", "Docs").status, 404);
  EXPECT_TRUE(logs.contem("GET Docs: path is a directory"));
  EXPECT_EQ(at("GET", "Docs/none.txt").status, 404);
}

TEST_F(MethodsTest, GetWithoutMetadataIsServedWithoutETag) {
  // Only the metadata call fails; opening the file still works, so the client must get the
  // content.
  drive->fail("stat", Erro("resolve: timed out"));
  Reply reply = at("GET", "Docs/a.txt");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "alpha");
  EXPECT_FALSE(reply.header("ETag"));
}

TEST_F(MethodsTest, GetRemovesATemporaryDownloadAfterTheReply) {
  drive->set_serve_temporary(true);
  // Range ends are inclusive, so bytes 1 to 2 of "alpha" are "lp".
  EXPECT_EQ(at("GET", "Docs/a.txt", "Range: bytes=1-2\r\n").body, "lp");
  EXPECT_TRUE(std::filesystem::is_empty(drive->temp_folder()));

  // Also when the client has gone away during the body.
  ScriptedConnection connection({"GET " + url("Docs/a.txt") + " HTTP/1.1\r\n\r\n"});
  // The request is read by hand so that the write error can be set between reading and replying.
  // Set earlier, it would not be clear that the reply is what failed.
  auto request = run_coroutine(webdav_read_request(connection, folder.path()));
  ASSERT_TRUE(request);
  connection.write_error = std::make_error_code(std::errc::broken_pipe);
  // The failed write must come back as an error, and the temporary download must be gone even so.
  EXPECT_FALSE(run_coroutine(webdav_handle(connection, *request, shared)));
  EXPECT_TRUE(std::filesystem::is_empty(drive->temp_folder()));
}

TEST_F(MethodsTest, HeadAnswersFromMetadataWithOneContentLength) {
  drive->add_file("Docs/big.bin", std::string(1234, 'x'), "abc");
  Reply reply = at("HEAD", "Docs/big.bin");
  EXPECT_EQ(reply.status, 200);
  // The whole head is compared, so a second Content-Length or any stray header would fail the
  // test.
  EXPECT_EQ(reply.head,
            "HTTP/1.1 200 OK\r\nContent-Length: 1234\r\nETag: \"abc\"\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(reply.body, "");
  // HEAD must take the size from metadata without opening the file.
  EXPECT_EQ(drive->count("open_for_read"), 0);
  EXPECT_EQ(at("HEAD", "Docs/none").status, 404);
  EXPECT_EQ(at("HEAD", "").status, 200);
}

TEST_F(MethodsTest, PutCreatesAndReplaces) {
  Reply created = at("PUT", "Docs/new.txt", "", "fresh");
  EXPECT_EQ(created.status, 201);
  ASSERT_TRUE(drive->node("Docs/new.txt"));
  EXPECT_EQ(created.header("ETag"), "\"" + *drive->node("Docs/new.txt")->etag + "\"");
  EXPECT_EQ(drive->content("Docs/new.txt"), "fresh");
  // A "-" in the journal stands for an argument that was not given: a new file replaces nothing
  // and carries no tag.
  EXPECT_EQ(drive->journal().back(), "upload_file Docs new.txt replace=- if_match=-");

  Reply replaced = at("PUT", "Docs/a.txt", "", "changed");
  EXPECT_EQ(replaced.status, 204);
  // The request had no If-Match, yet abc reaches the drive: the handler passes on the tag it has
  // just read.
  EXPECT_EQ(drive->journal().back(), "upload_file Docs a.txt replace=Docs/a.txt if_match=abc");
  EXPECT_EQ(drive->content("Docs/a.txt"), "changed");

  // A PUT of zero bytes is a file of zero bytes.
  EXPECT_EQ(at("PUT", "Docs/empty.txt").status, 201);
  EXPECT_EQ(drive->content("Docs/empty.txt"), "");
}

TEST_F(MethodsTest, PutIfMatch) {
  struct Case {
    std::string path;
    std::string if_match;
    int status;
  };
  // "*" fails for a new file because nothing is there to match, and a named tag fails on a new
  // file for the same reason.
  const std::vector<Case> cases = {
      {"Docs/new1.txt", "*", 412},
      {"Docs/a.txt", "*", 204},
      {"Docs/a.txt", "\"abc\"", 204},  // the current tag, quoted
      {"Docs/b.txt", "e-b", 204},       // and bare
      {"Docs/b.txt", "\"stale\"", 412},
      {"Docs/new2.txt", "\"abc\"", 412},
  };
  for (const auto& c : cases) {
    int uploads = drive->count("upload_file");
    Reply reply = at("PUT", c.path, "If-Match: " + c.if_match + "\r\n", "body");
    EXPECT_EQ(reply.status, c.status) << c.path << " " << c.if_match;
    // A 412 must be decided before the upload, so the count stays as it was; each accepted case
    // adds exactly one.
    EXPECT_EQ(drive->count("upload_file"), uploads + (c.status == 412 ? 0 : 1));
    // Puts back the content and tag of a.txt after each stored PUT, because the case with "abc"
    // follows one that has already replaced the file. b.txt is not restored: its tag e-b is used
    // once, and its later case expects a refusal.
    if (c.status == 204) drive->add_file("Docs/a.txt", "alpha", "abc");
  }
}

// Both checks would refuse this request, with 403 and 412. The 403 shows which comes first.
TEST_F(MethodsTest, PutOnAReadOnlyFileIsRefusedBeforeIfMatch) {
  Reply reply = at("PUT", "Docs/ro.txt", "If-Match: \"nope\"\r\n", "x");
  EXPECT_EQ(reply.status, 403);
  EXPECT_EQ(reply.body, "Este item é só leitura no Lexoria.");
}

TEST_F(MethodsTest, PutFailuresBecome412Or409) {
  // The request has no If-Match, so this 412 can come only from the drive refusing the upload, as
  // when the file changes after the handler's stat.
  drive->fail("upload_file",
              Erro("file changed since it was opened: stale etag", TipoErro::etag_mismatch));
  base::CapturaLog logs;
  Reply changed = at("PUT", "Docs/a.txt", "", "x");
  EXPECT_EQ(changed.status, 412);
  EXPECT_THAT(changed.body, StartsWith("file changed since it was opened: "));
  EXPECT_TRUE(logs.contem("upload failed for Docs/a.txt: file changed since it was opened"));

  // An error without the mismatch type becomes 409, and its message is passed to the client as
  // plain text.
  drive->fail("upload_file", Erro("API error (500 Internal Server Error)"));
  Reply other = at("PUT", "Docs/a.txt", "", "x");
  EXPECT_EQ(other.status, 409);
  EXPECT_EQ(other.body, "API error (500 Internal Server Error)");
  EXPECT_EQ(other.header("Content-Type"), "text/plain; charset=utf-8");
}

TEST_F(MethodsTest, PutSpoolIsGoneAfterTheRequest) {
  at("PUT", "Docs/new.txt", "", "spooled");
  // The folder may hold other entries; what must not remain is a spool file, known by its name
  // prefix.
  for (const auto& entry : std::filesystem::directory_iterator(folder.path()))
    EXPECT_THAT(entry.path().filename().string(), ::testing::Not(StartsWith("lexoria-drive-")));
}

TEST_F(MethodsTest, DeleteAndMkcol) {
  EXPECT_EQ(at("DELETE", "Docs/b.txt").status, 204);
  EXPECT_FALSE(drive->node("Docs/b.txt"));

  base::CapturaLog logs;
  // The item went in the step before, so the repeated DELETE reaches the drive, fails there and is
  // logged.
  Reply missing = at("DELETE", "Docs/b.txt");
  EXPECT_EQ(missing.status, 409);
  EXPECT_EQ(missing.body, "drive path not found");
  EXPECT_TRUE(logs.contem("delete failed for Docs/b.txt: drive path not found"));

  EXPECT_EQ(at("MKCOL", "Docs/New").status, 201);
  // A folder that is there is no failure.
  EXPECT_EQ(at("MKCOL", "Docs/New").status, 405);
  // The 405 for an existing folder leaves no error in the log, so clients that repeat MKCOL do not
  // fill it.
  EXPECT_FALSE(logs.contem("mkdir failed for Docs/New"));
  // A file in the way is a real conflict: the same failed creation, but the lookup finds no
  // folder, so it is 409 and logged.
  Reply on_file = at("MKCOL", "Docs/a.txt");
  EXPECT_EQ(on_file.status, 409);
  EXPECT_EQ(on_file.body, "an item with that name exists");
  EXPECT_TRUE(logs.contem("mkdir failed for Docs/a.txt: an item with that name exists"));
}

TEST_F(MethodsTest, MoveDestinationTable) {
  // Shaped like a path of this server but under another root prefix, so it must not be mapped into
  // this mount.
  const std::string other_mount = "/drive/ffffffffffffffffffffffffffffffff/Lexoria/Docs/x.txt";
  struct Case {
    std::string source;
    std::string headers;
    int status;
  };
  // The order matters towards the end: a.txt is moved to c.txt first, then b.txt is moved over it.
  // The refused cases before that leave their sources in place, which is why a.txt can be used
  // again and again.
  const std::vector<Case> cases = {
      {"Docs/a.txt", "Destination: " + other_mount + "\r\n", 403},
      {"Docs/a.txt", "Destination: " + prefix() + "\r\n", 400},
      {"Docs/a.txt", "Destination: " + prefix() + "/\r\n", 400},
      {"Docs/a.txt", "Destination: " + url("Docs/~$a.txt") + "\r\n", 403},
      {"Docs/a.txt", "Destination: " + url("Docs/b.txt") + "\r\nOverwrite: F\r\n", 412},
      {"Docs/ro.txt", "Destination: " + url("Docs/c.txt") + "\r\n", 403},
      {"Docs/a.txt", "Destination: http://127.0.0.1:17818" + url("Docs/c.txt") + "\r\n", 201},
      {"Docs/b.txt", "Destination: " + url("Docs/c.txt") + "\r\nOverwrite: T\r\n", 201},
      {"Docs/none.txt", "Destination: " + url("Docs/d.txt") + "\r\n", 409},
  };
  for (const auto& c : cases) {
    int moves = drive->count("move_path");
    Reply reply = at("MOVE", c.source, c.headers);
    EXPECT_EQ(reply.status, c.status) << c.source << " " << c.headers;
    // The drive's move is called for 201 and for 409, where the drive itself finds no source. The
    // 400, 403 and 412 cases are refused before that call.
    EXPECT_EQ(drive->count("move_path"), moves + (c.status == 201 || c.status == 409 ? 1 : 0))
        << c.headers;
  }
  // First "alpha" and then "beta" landed in c.txt, so the last content proves that the second move
  // replaced the first.
  EXPECT_EQ(drive->content("Docs/c.txt"), "beta");
}

TEST_F(MethodsTest, MoveWithoutDestinationFailsTheRequest) {
  Reply reply = at("MOVE", "Docs/a.txt");
  // No status is checked, because the handler returns an error in place of writing a reply.
  EXPECT_TRUE(reply.failed);
  EXPECT_EQ(reply.error, "MOVE missing Destination header");
}

TEST_F(MethodsTest, MoveOntoALockedDestinationIsRefused) {
  Reply locked = at("LOCK", "Docs/b.txt");
  std::string token = locked.header("Lock-Token").value();
  // The source is not locked; the lock on the destination alone stops the move, and the content
  // below is still that of b.txt.
  EXPECT_EQ(at("MOVE", "Docs/a.txt", "Destination: " + url("Docs/b.txt") + "\r\n").status, 423);
  EXPECT_EQ(drive->content("Docs/b.txt"), "beta");
  // The same move passes once the destination's token is named. The token still has its angle
  // brackets from the Lock-Token header.
  EXPECT_EQ(at("MOVE", "Docs/a.txt",
               "Destination: " + url("Docs/b.txt") + "\r\nIf: (" + token + ")\r\n")
                .status,
            201);
  EXPECT_EQ(drive->content("Docs/b.txt"), "alpha");
}

TEST_F(MethodsTest, ProppatchEchoesWithoutStoring) {
  Reply reply = at("PROPPATCH", "Docs/a.txt", "",
                   "<?xml version=\"1.0\"?><D:propertyupdate xmlns:D=\"DAV:\" "
                   "xmlns:Z=\"urn:schemas-microsoft-com:\"><D:set><D:prop>"
                   "<Z:Win32LastModifiedTime>Wed, 01 Jan 2025 00:00:00 GMT"
                   "</Z:Win32LastModifiedTime></D:prop></D:set></D:propertyupdate>");
  // The property is reported as set although no upload takes place, so a client that writes file
  // times after a copy sees success.
  EXPECT_EQ(reply.status, 207);
  EXPECT_THAT(reply.body, HasSubstr("Win32LastModifiedTime"));
  EXPECT_THAT(reply.body, HasSubstr("200 OK"));
  EXPECT_EQ(drive->count("upload_file"), 0);
}

}  // namespace
}  // namespace drive_core::testing
