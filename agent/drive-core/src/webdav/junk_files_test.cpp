/*
 * Checks the junk name rules and the hashed folder layout directly, then sends whole requests
 * through the fixture and looks at the replies, the files on disk and the fake drive. Requests
 * within a test build on each other, so a PUT often prepares the file for the lines after it. The
 * drive's journal shows which calls reached the service side.
 */
#include "agent/drive-core/src/webdav/junk_files.h"

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/drive-core/src/webdav/dav_test_support.h"

namespace drive_core::testing {
namespace {

using ::testing::HasSubstr;

TEST(JunkNames, Table) {
  for (std::string_view name : {"._foo", "._", "~$Relatório.docx", "~$", "DESKTOP.INI",
                                "desktop.ini", "Thumbs.db", "THUMBS.DB", ".DS_Store"})
    EXPECT_TRUE(is_junk_name(name)) << name;
  // Near misses: a lone first character, a suffix or trailing space after a known name, the wrong
  // case for ".DS_Store", and the prefixes placed later in the name.
  for (std::string_view name : {"_foo", "~x", ".", "", "desktop.ini.bak", ".ds_store",
                                "Thumbs.db ", "a._b", "x~$"})
    EXPECT_FALSE(is_junk_name(name)) << name;
}

// The literal digests pin the layout on disk; with another hash or length, files stored earlier
// would no longer be found.
TEST(JunkNames, FoldersAreHashedExactly) {
  std::filesystem::path root = "/r";
  EXPECT_EQ(junk_dir(root, ""), "/r/e3b0c44298fc1c149afbf4c8996fb924");
  EXPECT_EQ(junk_file_path(root, "Docs", "._Foto.jpg"),
            "/r/7af023c43013b9a53fbff7dd4b582158/._Foto.jpg");
  // Folder case is kept, unlike the case of "desktop.ini", so these are two separate stores.
  EXPECT_NE(junk_dir(root, "Docs"), junk_dir(root, "docs"));
}

class LocalOnlyTest : public DavFixture {
 protected:
  // Gives the drive a normal document with a known tag, which the upload test later replaces.
  void SetUp() override {
    drive->add_folder("Docs");
    drive->add_file("Docs/Report.docx", "old report", "e-report");
  }
  std::filesystem::path junk(std::string_view folder, std::string_view name) {
    return junk_file_path(local_only(), folder, name);
  }
  static std::string read(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST_F(LocalOnlyTest, PutStoresLocallyEvenOfflineAndNeverReachesTheService) {
  drive->set_online(false);
  EXPECT_EQ(at("PUT", "Docs/._Foto.jpg", "", "resource fork").status, 201);
  EXPECT_EQ(read(local_only() / "7af023c43013b9a53fbff7dd4b582158" / "._Foto.jpg"),
            "resource fork");
  // The same path again: the file now exists, so the status changes from 201 to 204.
  EXPECT_EQ(at("PUT", "Docs/._Foto.jpg", "", "again").status, 204);
  EXPECT_EQ(at("PUT", "desktop.ini", "", "[x]").status, 201);
  EXPECT_TRUE(std::filesystem::exists(local_only() / "e3b0c44298fc1c149afbf4c8996fb924" /
                                      "desktop.ini"));
  EXPECT_EQ(at("PUT", "Thumbs.db").status, 201);  // no body: an empty file
  EXPECT_EQ(read(junk("", "Thumbs.db")), "");
  // Four PUTs succeeded and none left a trace on the drive.
  EXPECT_TRUE(drive->journal().empty());
}

TEST_F(LocalOnlyTest, ReadsOfJunkFiles) {
  at("PUT", "Docs/~$a.docx", "", "0123456789abcdef");
  // Range ends are inclusive, so 0-9 asks for ten of the sixteen bytes and the reply is a 206.
  Reply range = at("GET", "Docs/~$a.docx", "Range: bytes=0-9\r\n");
  EXPECT_EQ(range.status, 206);
  EXPECT_EQ(range.body, "0123456789");
  EXPECT_FALSE(range.header("ETag"));
  EXPECT_EQ(at("GET", "Docs/~$none.docx").status, 404);

  std::string big(1234, 'j');
  at("PUT", "Docs/._big", "", big);
  Reply head = at("HEAD", "Docs/._big");
  EXPECT_EQ(head.status, 200);
  // The handler supplies the length itself beside an empty body, so this guards against a second
  // Content-Length of 0 from the response writer.
  EXPECT_EQ(head.count_header("Content-Length"), 1);
  EXPECT_EQ(head.header("Content-Length"), "1234");
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(at("HEAD", "Docs/._none").status, 404);

  Reply entry = at("PROPFIND", "Docs/~$a.docx", "Depth: 1\r\n");
  EXPECT_EQ(entry.status, 207);
  // Even with Depth 1 the file is listed alone.
  EXPECT_EQ(entry.count("<D:response>"), 1);
  EXPECT_THAT(entry.body, HasSubstr("<D:getcontentlength>16</D:getcontentlength>"));
  EXPECT_THAT(entry.body, HasSubstr("1970-01-01T00:00:00Z"));
  EXPECT_EQ(entry.body.find("<D:collection"), std::string::npos);
  EXPECT_EQ(at("PROPFIND", "Docs/~$none.docx").status, 404);
}

TEST_F(LocalOnlyTest, DeleteAndOtherMethods) {
  // Deleting a file that never existed succeeds just like a real delete.
  EXPECT_EQ(at("DELETE", "Docs/._gone").status, 204);
  at("PUT", "Docs/._here", "", "x");
  EXPECT_EQ(at("DELETE", "Docs/._here").status, 204);
  EXPECT_FALSE(std::filesystem::exists(junk("Docs", "._here")));
  // The lower-case "get" shows that methods are matched by exact case.
  for (std::string method : {"MKCOL", "PROPPATCH", "COPY", "get"})
    EXPECT_EQ(at(method, "Docs/._folder").status, 403) << method;
}

TEST_F(LocalOnlyTest, MoveWithinTheStore) {
  // Offline from the start, so the rename can't depend on the drive.
  drive->set_online(false);
  at("PUT", "Docs/~$a.docx", "", "draft");
  // Moves from the "Docs" store to the root's store, two different hashed folders.
  EXPECT_EQ(at("MOVE", "Docs/~$a.docx", "Destination: " + url("~$b.docx") + "\r\n").status, 201);
  EXPECT_EQ(read(junk("", "~$b.docx")), "draft");
  EXPECT_FALSE(std::filesystem::exists(junk("Docs", "~$a.docx")));

  // Three bad destinations, each a 400: no header, a path outside this drive's prefix, and the
  // drive root itself. The source exists throughout, so its absence can't be the cause.
  EXPECT_EQ(at("MOVE", "~$b.docx").status, 400);
  EXPECT_EQ(at("MOVE", "~$b.docx",
               "Destination: /drive/ffffffffffffffffffffffffffffffff/Lexoria/~$c.docx\r\n")
                .status,
            400);
  EXPECT_EQ(at("MOVE", "~$b.docx", "Destination: " + prefix() + "\r\n").status, 400);
  EXPECT_EQ(at("MOVE", "~$none.docx", "Destination: " + url("~$c.docx") + "\r\n").status, 404);
}

// The same MOVE is sent three times, offline, refused and accepted; the local file must survive
// the first two and be gone after the third.
TEST_F(LocalOnlyTest, MoveToANormalNameUploads) {
  at("PUT", "Docs/~$Parecer.docx", "", "the new report");
  std::string move = "Destination: " + url("Docs/Report.docx") + "\r\n";

  drive->set_online(false);
  Reply offline = at("MOVE", "Docs/~$Parecer.docx", move);
  EXPECT_EQ(offline.status, 503);
  EXPECT_EQ(offline.header("Retry-After"), "10");
  EXPECT_TRUE(std::filesystem::exists(junk("Docs", "~$Parecer.docx")));

  drive->set_online(true);
  // The failure applies to one call only, as the later MOVE succeeds without resetting it.
  drive->fail("upload_file", Erro("file changed since it was opened: x", TipoErro::etag_mismatch));
  Reply refused = at("MOVE", "Docs/~$Parecer.docx", move);
  EXPECT_EQ(refused.status, 409);  // a refused tag is a conflict here
  EXPECT_TRUE(std::filesystem::exists(junk("Docs", "~$Parecer.docx")));

  EXPECT_EQ(at("MOVE", "Docs/~$Parecer.docx", move).status, 201);
  // The stat before the upload supplied both the path to replace and the tag set in SetUp.
  EXPECT_EQ(drive->journal().back(),
            "upload_file Docs Report.docx replace=Docs/Report.docx if_match=e-report");
  EXPECT_EQ(drive->content("Docs/Report.docx"), "the new report");
  EXPECT_FALSE(std::filesystem::exists(junk("Docs", "~$Parecer.docx")));
}

TEST_F(LocalOnlyTest, LocksGuardJunkWrites) {
  // No such file exists yet; a lock needs only the path. The header value keeps its angle
  // brackets, so the If header below comes out in the usual (<token>) form.
  std::string token = at("LOCK", "Docs/~$a.docx").header("Lock-Token").value();
  EXPECT_EQ(at("PUT", "Docs/~$a.docx", "", "x").status, 423);
  EXPECT_EQ(at("DELETE", "Docs/~$a.docx").status, 423);
  EXPECT_EQ(at("PUT", "Docs/~$a.docx", "If: (" + token + ")\r\n", "x").status, 201);
  // Nor may a junk MOVE replace a locked junk file.
  at("PUT", "Docs/~$b.docx", "", "b");
  // The source exists and is unlocked, so the 423 can only come from the lock on the destination.
  EXPECT_EQ(at("MOVE", "Docs/~$b.docx", "Destination: " + url("Docs/~$a.docx") + "\r\n").status,
            423);
}

}  // namespace
}  // namespace drive_core::testing
