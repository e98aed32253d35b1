// The requests a desktop WebDAV redirector sends to save a document, replayed
// byte for byte over loopback sockets against a running server: look around,
// create the file empty, lock it, set its Windows times, write it under the
// lock, unlock, rename it, delete it, and keep its junk companions locally.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/drive-core/src/webdav/dav_test_support.h"
#include "agent/drive-core/src/webdav/server.h"
#include "agent/drive-core/src/webdav/socket_test_support.h"

namespace drive_core::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Sends one save-to-delete session through a single server and a single fake drive, in an order
// that matters. Each step goes through the `send` lambda, which builds the raw request text and
// parses the reply. The reply shows what the client is told, while `drive` shows what reached the
// storage, and several steps compare the two. The token from the LOCK reply feeds the PROPPATCH,
// the second write and the UNLOCK, and the closing upload count depends on all the earlier PUTs.
constexpr std::string_view kAgent = "User-Agent: Microsoft-WebDAV-MiniRedir/10.0.19045\r\n";

TEST(RedirectorSequence, SavesRenamesAndDeletesADocument) {
  TempFolder folder;
  auto drive = std::make_shared<FakeDrive>(folder.path() / "drive");
  drive->add_folder("Processos");
  drive->add_file("Processos/inicial.pdf", "%PDF-1.4", "e-ini");
  WebdavLimits limits;
  limits.upload_dir = folder.path();
  // Port 0 is passed and the real port read back afterwards, because the Host header and the
  // Destination URL below must name it.
  auto server = WebdavServer::start(std::string(kMountId), drive, 0, limits);
  ASSERT_TRUE(server) << server.error().mensagem();
  const std::uint16_t port = (*server)->port();
  const std::string base = webdav_root_prefix(kMountId);
  const std::string host = fmt::format("Host: 127.0.0.1:{}\r\n", port);

  auto send = [&](std::string method, std::string path, std::string headers,
                  std::string body = "") {
    std::string raw = fmt::format("{} {}{} HTTP/1.1\r\n{}{}{}", method, base, path, kAgent,
                                  host, headers);
    // A PUT with neither a length nor chunked framing is refused by the body reader, so the empty
    // creation must still say "Content-Length: 0".
    if (!body.empty() || method == "PUT" || method == "PROPPATCH" || method == "LOCK")
      raw += fmt::format("Content-Length: {}\r\n", body.size());
    raw += "\r\n" + body;
    return parse_reply(send_and_read(port, raw));
  };

  // Looking around: the folder itself, then its children.
  Reply folder0 = send("PROPFIND", "/Processos", "Depth: 0\r\nTranslate: f\r\n");
  EXPECT_EQ(folder0.status, 207);
  // Depth 0 answers for the folder alone: one response, although the folder already holds
  // inicial.pdf.
  EXPECT_EQ(folder0.count("<D:response>"), 1);
  Reply folder1 = send("PROPFIND", "/Processos", "Depth: 1\r\nTranslate: f\r\n");
  EXPECT_EQ(folder1.status, 207);
  EXPECT_THAT(folder1.body, HasSubstr("inicial.pdf"));
  // The 404 proves the name is free, so the 201 of the next PUT means a creation.
  EXPECT_EQ(send("PROPFIND", "/Processos/Peti%C3%A7%C3%A3o.docx", "Depth: 0\r\n").status, 404);

  // The new document is created empty, then locked.
  EXPECT_EQ(send("PUT", "/Processos/Peti%C3%A7%C3%A3o.docx", "Translate: f\r\n").status, 201);
  // The target's %C3%A7%C3%A3 reaches the drive decoded, as the UTF-8 letters of "Petição".
  EXPECT_EQ(drive->content("Processos/Petição.docx"), "");
  Reply lock = send("LOCK", "/Processos/Peti%C3%A7%C3%A3o.docx", "Timeout: Second-3600\r\n",
                    "<?xml version=\"1.0\" encoding=\"utf-8\" ?><D:lockinfo xmlns:D=\"DAV:\">"
                    "<D:lockscope><D:exclusive/></D:lockscope><D:locktype><D:write/>"
                    "</D:locktype><D:owner><D:href>ESCRITORIO\\ana</D:href></D:owner>"
                    "</D:lockinfo>");
  // Fatal on failure, since every later step that uses the lock needs the token read from this
  // reply.
  ASSERT_EQ(lock.status, 200);
  const std::string token = lock.header("Lock-Token").value();
  // The If header takes the token in parentheses, while UNLOCK below sends the same text without
  // them.
  const std::string if_token = "If: (" + token + ")\r\n";

  // Windows times and attributes: answered, never stored.
  Reply times = send(
      "PROPPATCH", "/Processos/Peti%C3%A7%C3%A3o.docx", if_token,
      "<?xml version=\"1.0\" encoding=\"utf-8\" ?><D:propertyupdate xmlns:D=\"DAV:\" "
      "xmlns:Z=\"urn:schemas-microsoft-com:\"><D:set><D:prop>"
      "<Z:Win32CreationTime>Mon, 02 Jun 2025 12:00:00 GMT</Z:Win32CreationTime>"
      "<Z:Win32LastAccessTime>Mon, 02 Jun 2025 12:00:00 GMT</Z:Win32LastAccessTime>"
      "<Z:Win32LastModifiedTime>Mon, 02 Jun 2025 12:00:00 GMT</Z:Win32LastModifiedTime>"
      "<Z:Win32FileAttributes>00000020</Z:Win32FileAttributes>"
      "</D:prop></D:set></D:propertyupdate>");
  // 207 carries a result for each property, so the reply must name all four that were sent.
  EXPECT_EQ(times.status, 207);
  for (std::string property : {"Win32CreationTime", "Win32LastAccessTime",
                               "Win32LastModifiedTime", "Win32FileAttributes"})
    EXPECT_THAT(times.body, HasSubstr(property));

  // Another client cannot write the locked document; the owner can.
  EXPECT_EQ(send("PUT", "/Processos/Peti%C3%A7%C3%A3o.docx", "", "intruso").status, 423);
  Reply written = send("PUT", "/Processos/Peti%C3%A7%C3%A3o.docx", if_token, "conteúdo salvo");
  // 204 rather than 201, because the empty file from the first PUT is being overwritten.
  EXPECT_EQ(written.status, 204);
  EXPECT_TRUE(written.header("ETag"));
  // The text is the owner's, so the PUT refused with 423 left nothing behind.
  EXPECT_EQ(drive->content("Processos/Petição.docx"), "conteúdo salvo");

  // The MOVE and DELETE that follow carry no lock token, so the lock has to be gone before them.
  EXPECT_EQ(send("UNLOCK", "/Processos/Peti%C3%A7%C3%A3o.docx", "Lock-Token: " + token + "\r\n")
                .status,
            204);

  // Office's companions stay on this computer.
  EXPECT_EQ(send("PUT", "/Processos/~$ti%C3%A7%C3%A3o.docx", "", "owner file").status, 201);
  // The client gets the same 201 as for a real document. The next two checks show the difference:
  // the drive has no such node, yet the folder listing still names the file.
  EXPECT_EQ(send("PUT", "/Processos/desktop.ini", "", "[.ShellClassInfo]").status, 201);
  EXPECT_FALSE(drive->node("Processos/desktop.ini"));
  EXPECT_THAT(send("PROPFIND", "/Processos", "Depth: 1\r\n").body, HasSubstr("desktop.ini"));

  // Rename, with the destination as an absolute URL.
  Reply renamed = send("MOVE", "/Processos/Peti%C3%A7%C3%A3o.docx",
                       fmt::format("Destination: http://127.0.0.1:{}{}/Processos/"
                                   "Peti%C3%A7%C3%A3o%20final.docx\r\nOverwrite: F\r\n",
                                   port, base));
  // "Overwrite: F" forbids replacing an existing file, and 201 says the destination is new.
  EXPECT_EQ(renamed.status, 201);
  EXPECT_FALSE(drive->node("Processos/Petição.docx"));
  EXPECT_EQ(drive->content("Processos/Petição final.docx"), "conteúdo salvo");

  EXPECT_EQ(send("DELETE", "/Processos/~$ti%C3%A7%C3%A3o.docx", "").status, 204);
  EXPECT_EQ(send("DELETE", "/Processos/Peti%C3%A7%C3%A3o%20final.docx", "").status, 204);
  Reply after = send("PROPFIND", "/Processos", "Depth: 1\r\n");
  // "Peti" begins both the old and the new name and is plain ASCII, so this check holds whether
  // the listing writes the rest encoded or not.
  EXPECT_THAT(after.body, Not(HasSubstr("Peti")));
  EXPECT_THAT(after.body, HasSubstr("desktop.ini"));
  // The two uploads are the empty creation and the write under the lock. The PUT refused with 423
  // and the two companion files add none.
  EXPECT_EQ(drive->count("upload_file"), 2);
}

}  // namespace
}  // namespace drive_core::testing
