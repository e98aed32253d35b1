/*
 * Checks the XML texts of the WebDAV server in two ways: exact strings or fragments for their
 * content, and a real XML parser, run through xml_problem, for their well-formedness. Listings are
 * made from records built by node, with awkward names, sizes, tags and dates put in. The date test
 * runs in a forked child, because it has to change the locale of the whole process. The PROPPATCH
 * tests cut the property list out of the reply with prop_list and compare it or count its
 * elements, up to bodies of a megabyte.
 */
#include "agent/drive-core/src/webdav/xml_bodies.h"

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <locale>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "agent/drive-core/src/webdav/request_path.h"

namespace drive_core {
namespace {

namespace fs = std::filesystem;

const std::string kPrefix = webdav_root_prefix("00000000000000000000000000000001");

DriveNode node(std::string path, std::string type,
               std::optional<std::int64_t> size = std::nullopt) {
  DriveNode n;
  // The name is cut from `path` before the next line moves it away. Without a slash it starts at
  // 0, so "f" is its own name.
  n.name = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
  n.path = std::move(path);
  n.type = std::move(type);
  n.size = size;
  return n;
}

// Parses `xml` with a real XML parser (xmllint, or Python's minidom);
// returns the parser's complaint, or the empty text when well-formed.
std::string xml_problem(const std::string& xml) {
  std::string parser;
  // The shell's exit status tells whether a parser can run. With neither one the function returns
  // a text, so the tests that expect "" fail instead of passing unchecked.
  if (std::system("xmllint --version >/dev/null 2>&1") == 0) {
    parser = "xmllint --noout";
  } else if (std::system("python3 -c 'import xml.dom.minidom' >/dev/null 2>&1") == 0) {
    parser = "python3 -c 'import sys, xml.dom.minidom; "
             "xml.dom.minidom.parse(sys.argv[1])'";
  } else {
    return "no XML parser (xmllint or python3) on this machine";
  }
  // The process id keeps test processes that run side by side from overwriting each other's files.
  fs::path file = fs::temp_directory_path() /
                  ("webdav-xml-" + std::to_string(::getpid()) + ".xml");
  fs::path err = file;
  err += ".err";
  // The stream is a temporary, closed at the end of this statement, so the document is fully
  // written before the parser opens it.
  std::ofstream(file, std::ios::binary) << xml;
  std::string cmd = parser + " '" + file.string() + "' 2>'" + err.string() + "'";
  int rc = std::system(cmd.c_str());
  std::ifstream in(err);
  std::string problem(std::istreambuf_iterator<char>(in), {});
  fs::remove(file);
  fs::remove(err);
  // The exit status decides: warnings from a successful run are ignored, and a silent failure gets
  // a text of its own so that it cannot pass for success.
  return rc == 0 ? "" : (problem.empty() ? "parser failed" : problem);
}

TEST(XmlBodies, RootWithoutChildren) {
  // The root's href is the prefix with a slash after it, and its display name is the fixed one,
  // since the empty path has no last segment.
  EXPECT_EQ(multistatus("", {}, kPrefix),
            "<?xml version=\"1.0\" encoding=\"utf-8\"?><D:multistatus "
            "xmlns:D=\"DAV:\"><D:response><D:href>" + kPrefix +
                "/</D:href><D:propstat><D:prop><D:displayname>Lexoria "
                "Drive</D:displayname><D:resourcetype><D:collection/>"
                "</D:resourcetype><D:getcontentlength>0</D:getcontentlength>"
                "<D:getlastmodified>Thu, 01 Jan 1970 00:00:00 GMT"
                "</D:getlastmodified><D:creationdate>1970-01-01T00:00:00Z"
                "</D:creationdate></D:prop><D:status>HTTP/1.1 200 OK</D:status>"
                "</D:propstat></D:response></D:multistatus>");
  // The XML declaration takes 38 characters and the opening tag 30.
  EXPECT_EQ(kMultistatusOpen.size(), 68u);
}

TEST(XmlBodies, ChildrenCarryTheirOwnProperties) {
  // A child folder lists the size it was given, 4096, whereas the listed folder's own entry shows
  // 0.
  DriveNode folder = node("Docs/Sub", "folder", 4096);
  folder.etag = "folder-tag";
  DriveNode file = node("Docs/a.txt", "file", 12);
  file.etag = "e\"1";
  // At three hours behind UTC, 11:07:09.512 has to come out as 14:07:09, with the fraction cut
  // off.
  file.updated_at = "2024-03-05T11:07:09.512-03:00";
  file.created_at = "2024-03-05T11:07:09-03:00";
  DriveNode other = node("Docs/b", "link");
  // Day-first dates are not RFC 3339, so this child gets the epoch date. Its type "link" also
  // gives an empty resourcetype, as for a file.
  other.updated_at = "05/03/2024";
  std::string doc = multistatus("Docs", {folder, file, other}, kPrefix);

  // The folder's own entry shows nothing the service knows about it.
  EXPECT_NE(doc.find("<D:href>" + kPrefix + "/Docs</D:href><D:propstat><D:prop>"
                     "<D:displayname>Docs</D:displayname><D:resourcetype>"
                     "<D:collection/></D:resourcetype><D:getcontentlength>0<"),
            std::string::npos);
  EXPECT_NE(doc.find("<D:displayname>Sub</D:displayname><D:resourcetype><D:"
                     "collection/></D:resourcetype><D:getcontentlength>4096<"),
            std::string::npos);
  EXPECT_NE(doc.find("<D:getetag>\"folder-tag\"</D:getetag>"), std::string::npos);
  EXPECT_NE(doc.find("<D:displayname>a.txt</D:displayname><D:resourcetype/>"
                     "<D:getcontentlength>12</D:getcontentlength>"
                     "<D:getlastmodified>Tue, 05 Mar 2024 14:07:09 GMT"
                     "</D:getlastmodified><D:creationdate>2024-03-05T14:07:09Z"
                     "</D:creationdate><D:getetag>\"e&quot;1\"</D:getetag>"),
            std::string::npos);
  EXPECT_NE(doc.find("<D:displayname>b</D:displayname><D:resourcetype/>"
                     "<D:getcontentlength>0</D:getcontentlength>"
                     "<D:getlastmodified>Thu, 01 Jan 1970 00:00:00 GMT<"),
            std::string::npos);
  EXPECT_EQ(xml_problem(doc), "");
}

TEST(XmlBodies, EntityTagsWithControlCharactersAreLeftOut) {
  // The tag with a NUL passes its length, 3, because a plain literal would end at the NUL and
  // leave a harmless "a".
  for (std::string tag : {std::string("a\r\nSet-Cookie: x"), std::string("a\0b", 3), std::string("a\x7f")}) {
    std::string entry = propfind_entry("f", false, 1, tag, std::nullopt,
                                       std::nullopt, kPrefix);
    // The whole element must be gone: a cleaned-up tag would no longer be the one the service
    // knows.
    EXPECT_EQ(entry.find("getetag"), std::string::npos);
  }
}

TEST(XmlBodies, AwkwardNamesStayWellFormed) {
  // The last name already looks like an entity. Its ampersand has to be escaped again, or a client
  // would show a lone "&" as the name.
  std::vector<DriveNode> children = {
      node("Contas & Notas <2024>.xlsx", "file", 1),
      node("it's \"quoted\"", "file", 2),
      node("Relatório de Ações ç ã.pdf", "file", 3),
      node("com espaço/ e  dois", "folder"),
      node("&amp;", "file"),
  };
  children[0].etag = "<&>";
  std::string doc = multistatus("", children, kPrefix);
  // The same name takes two forms: percent-encoded in the href, where "&" is %26, and with
  // entities in the display name.
  EXPECT_NE(doc.find("/Contas%20%26%20Notas%20%3C2024%3E.xlsx</D:href>"),
            std::string::npos);
  EXPECT_NE(doc.find("<D:displayname>Contas &amp; Notas &lt;2024&gt;.xlsx<"),
            std::string::npos);
  EXPECT_NE(doc.find("<D:displayname>&amp;amp;</D:displayname>"),
            std::string::npos);
  EXPECT_NE(doc.find("<D:displayname>it&apos;s &quot;quoted&quot;<"),
            std::string::npos);
  EXPECT_EQ(xml_problem(doc), "");
  // The target has all five special characters before the "?", so they reach the escaped href of
  // the stub.
  EXPECT_EQ(xml_problem(ancestor_multistatus("/a&b<c>'\"?q")), "");
}

// A name stored at the service may hold anything; one bad name must not
// make the whole folder unreadable to every client.
TEST(XmlBodies, NamesXmlCannotHoldStillGiveAWellFormedListing) {
  // The literal is split after \x01 because a hex escape takes as many hex digits as follow, and
  // "b" is one. The length 8 of the second name counts its NUL.
  std::vector<DriveNode> children = {
      node(std::string("a\x01" "b\x1f\x7f.txt"), "file", 1),
      node(std::string("nul\0.txt", 8), "file", 2),
      node("tab\tcr\rlf\n.txt", "file", 3),
      node("\xEF\xBF\xBE\xEF\xBF\xBF.txt", "file", 4),  // U+FFFE, U+FFFF
      node("\xC3(\xFF.txt", "file", 5),                    // not UTF-8
      node("ok \xF0\x9F\x93\x84.txt", "file", 6),          // a four-byte character stays
  };
  std::string doc = multistatus("Pasta", children, kPrefix);
  EXPECT_EQ(xml_problem(doc), "");
  // The href keeps the real bytes in percent form even where the display name has to replace them,
  // so the two names may differ.
  EXPECT_NE(doc.find("/a%01b%1F%7F.txt</D:href>"), std::string::npos);
  EXPECT_NE(doc.find("/nul%00.txt</D:href>"), std::string::npos);
  // 0x01 and 0x1F are replaced, but 0x7F stays: XML 1.0 allows it in text.
  EXPECT_NE(doc.find("<D:displayname>a\xEF\xBF\xBD" "b\xEF\xBF\xBD\x7f.txt<"), std::string::npos);
  EXPECT_NE(doc.find("<D:displayname>tab\tcr\rlf\n.txt<"), std::string::npos);
  // Each three-byte character becomes one U+FFFD, not three.
  EXPECT_NE(doc.find("<D:displayname>\xEF\xBF\xBD\xEF\xBF\xBD.txt<"), std::string::npos);
  // Each stray byte is replaced alone, and the bracket between them survives.
  EXPECT_NE(doc.find("<D:displayname>\xEF\xBF\xBD(\xEF\xBF\xBD.txt<"), std::string::npos);
  EXPECT_NE(doc.find("<D:displayname>ok \xF0\x9F\x93\x84.txt<"), std::string::npos);
}

TEST(XmlBodies, NegativeSizesListAsZero) {
  std::string doc = multistatus("", {node("f", "file", -1)}, kPrefix);
  EXPECT_NE(doc.find("<D:getcontentlength>0<"), std::string::npos);
  // This number is -1 read as an unsigned 64-bit value, the result of a cast without a sign test.
  EXPECT_EQ(doc.find("18446744073709551615"), std::string::npos);
}

// Builds pt_BR.UTF-8 into a private folder when the system has not
// generated it, so the test runs on a bare machine too.
bool use_portuguese_locale() {
  // On success setlocale has already switched the C locale of this process, which is why the
  // function is called in a forked child only.
  if (std::setlocale(LC_ALL, "pt_BR.UTF-8")) return true;
  fs::path dir = fs::temp_directory_path() / "webdav-test-locales";
  fs::create_directories(dir);
  std::string cmd = "localedef -i pt_BR -f UTF-8 '" +
                    (dir / "pt_BR.UTF-8").string() + "' >/dev/null 2>&1";
  // A locale built by an earlier run is used again; localedef runs only when the folder is not
  // there.
  if (!fs::exists(dir / "pt_BR.UTF-8") && std::system(cmd.c_str()) != 0) {
    return false;
  }
  ::setenv("LOCPATH", dir.c_str(), 1);
  // The second try can succeed where the first failed, since LOCPATH now names the private folder.
  return std::setlocale(LC_ALL, "pt_BR.UTF-8") != nullptr;
}

// Formats both dates in a child process running under pt_BR.UTF-8: glibc
// keeps (and the leak checker reports) a buffer for every locale loaded
// through LOCPATH, so the switch stays out of the test process. Gives
// "<http date>\n<iso date>", or none when the locale cannot be had.
std::optional<std::string> dates_under_portuguese_locale(
    const std::optional<std::string>& when) {
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // Status 2 tells the parent that the locale is missing. _exit skips the exit handlers and
    // buffered output inherited from the test process, which would otherwise run or appear twice.
    if (!use_portuguese_locale()) ::_exit(2);
    // The C++ global locale is set as well as the C one, so that formatting through either would
    // show up in the dates.
    std::locale::global(std::locale("pt_BR.UTF-8"));
    std::string out = http_date_or_epoch(when) + "\n" + iso_date_or_epoch(when);
    ssize_t ignored = ::write(fds[1], out.data(), out.size());
    (void)ignored;
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buffer[256];
  // read returns 0 only when no write end is open. The parent has closed its copy above, and the
  // child's goes when it exits; with the parent's still open this loop would wait forever.
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, n);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child that was killed or gave a non-zero status counts as having no locale, and the text
  // read so far is dropped.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

TEST(XmlBodies, DatesAreEnglishUnderAPortugueseLocale) {
  auto dates = dates_under_portuguese_locale("2024-03-05T11:07:09.512-03:00");
  // A machine where the locale can be neither found nor built skips the test instead of failing
  // it.
  if (!dates) GTEST_SKIP() << "pt_BR.UTF-8 locale unavailable";
  EXPECT_EQ(*dates, "Tue, 05 Mar 2024 14:07:09 GMT\n2024-03-05T14:07:09Z");
}

TEST(XmlBodies, DateFallbacks) {
  EXPECT_EQ(http_date_or_epoch(std::nullopt), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(http_date_or_epoch("05/03/2024"), "Thu, 01 Jan 1970 00:00:00 GMT");
  // Lower-case "t" and "z" are accepted, and the next line shows that a space may stand for the
  // "T".
  EXPECT_EQ(http_date_or_epoch("2024-12-31t23:59:59z"), "Tue, 31 Dec 2024 23:59:59 GMT");
  EXPECT_EQ(iso_date_or_epoch("2024-03-05 14:07:09+00:00"), "2024-03-05T14:07:09Z");
  // A date without a time does not parse, so the epoch is given rather than midnight of that day.
  EXPECT_EQ(iso_date_or_epoch("2024-03-05"), "1970-01-01T00:00:00Z");
}

TEST(XmlBodies, AncestorStub) {
  // Unlike a listing entry, the stub has no creationdate.
  EXPECT_EQ(ancestor_multistatus("/"),
            "<?xml version=\"1.0\" encoding=\"utf-8\"?><D:multistatus "
            "xmlns:D=\"DAV:\"><D:response><D:href>/</D:href><D:propstat>"
            "<D:prop><D:displayname>Lexoria Drive</D:displayname>"
            "<D:resourcetype><D:collection/></D:resourcetype>"
            "<D:getcontentlength>0</D:getcontentlength><D:getlastmodified>"
            "Thu, 01 Jan 1970 00:00:00 GMT</D:getlastmodified></D:prop>"
            "<D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>"
            "</D:multistatus>");
  std::string stub = ancestor_multistatus("/drive?x=1#y");
  EXPECT_NE(stub.find("<D:href>/drive</D:href>"), std::string::npos);
}

TEST(XmlBodies, EscapeReplacesTheFiveCharactersOnly) {
  EXPECT_EQ(xml_escape("a&b<c>d\"e'f"), "a&amp;b&lt;c&gt;d&quot;e&apos;f");
  // Escaping is not idempotent: text that is already escaped gains another level, so a value must
  // pass through it once.
  EXPECT_EQ(xml_escape("&amp;"), "&amp;amp;");
  EXPECT_EQ(xml_escape("ção\t"), "ção\t");
}

std::string prop_list(const std::string& reply) {
  // Skips the 8 characters of the opening tag. The search cannot stop at "D:propstat", because the
  // closing bracket is part of what is sought.
  auto a = reply.find("<D:prop>") + 8;
  return reply.substr(a, reply.find("</D:prop>") - a);
}

TEST(XmlBodies, ProppatchEchoesEveryPropertyOnce) {
  // What the Windows redirector sends after a PUT.
  const std::string win32 =
      "<?xml version=\"1.0\" encoding=\"utf-8\" ?><D:propertyupdate "
      "xmlns:D=\"DAV:\" xmlns:Z=\"urn:schemas-microsoft-com:\"><D:set><D:prop>"
      "<Z:Win32CreationTime>Tue, 05 Mar 2024 14:07:09 GMT</Z:Win32CreationTime>"
      "<Z:Win32FileAttributes>00000020</Z:Win32FileAttributes>"
      "</D:prop></D:set><D:remove><D:prop><Z:Win32CreationTime/><Z:Color/>"
      "</D:prop></D:remove></D:propertyupdate>";
  std::string reply = proppatch_reply("Docs/a b.txt", win32, kPrefix);
  EXPECT_EQ(reply,
            "<?xml version=\"1.0\" encoding=\"utf-8\"?><D:multistatus "
            "xmlns:D=\"DAV:\" xmlns:Z=\"urn:schemas-microsoft-com:\">"
            "<D:response><D:href>" + kPrefix +
                "/Docs/a%20b.txt</D:href><D:propstat><D:prop>"
                "<Z:Win32CreationTime/><Z:Win32FileAttributes/><Z:Color/>"
                "</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat>"
                "</D:response></D:multistatus>");
  EXPECT_EQ(xml_problem(reply), "");

  // An empty `declarations` means that the root tag is not compared for that row; the property
  // list is compared for each row.
  struct Case {
    const char* name;
    std::string body;
    std::string declarations;  // between "<D:multistatus" and ">"
    std::string props;
  };
  // The rows fix what counts as a property: direct children of the prop element, so Z:Name inside
  // Z:Author is not listed. Without a usable prop element the reply is still a full document with
  // an empty list.
  const Case cases[] = {
      {"DAV under another prefix",
       "<a:propertyupdate xmlns:a=\"DAV:\"><a:set><a:prop><x xmlns=\"u:\">1</x>"
       "</a:prop></a:set></a:propertyupdate>",
       " xmlns:D=\"DAV:\" xmlns:a=\"DAV:\"", "<x/>"},
      {"nested value elements are skipped",
       "<D:propertyupdate xmlns:D=\"DAV:\" xmlns:Z=\"u:\"/><D:prop><Z:Author>"
       "<Z:Name>Ana</Z:Name><Z:Mail/></Z:Author><!-- c --><Z:Tag/></D:prop>",
       " xmlns:D=\"DAV:\" xmlns:Z=\"u:\"", "<Z:Author/><Z:Tag/>"},
      {"not XML at all", "hello", " xmlns:D=\"DAV:\"", ""},
      {"cut short", "<D:propertyupdate xmlns:D=\"DAV:\"><D:set><D:prop><Z:a/>",
       "", ""},
      {"closing tag inside the start tag",
       "<D:propertyupdate xmlns:D=\"DAV:\"><D:prop a=\"</D:prop>\"><Z:b/>"
       "</D:prop>",
       "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string r = proppatch_reply("", c.body, kPrefix);
    std::string root = r.substr(0, r.find("><D:response>"));
    if (!c.declarations.empty()) {
      // 14 is the length of "<D:multistatus"; what follows it is the declarations alone, since
      // `root` was cut before the closing bracket.
      EXPECT_EQ(root.substr(root.find("<D:multistatus") + 14), c.declarations);
    }
    EXPECT_EQ(prop_list(r), c.props);
  }
}

// Bodies a hostile client may send, a megabyte each: every one must be
// scanned in one pass (they once took minutes each) and still answered.
TEST(XmlBodies, ProppatchOfHostileBodiesIsAnswered) {
  const std::size_t kSize = 1 << 20;
  // Adds pieces until the body has at least 1048576 bytes, then the end tag. The counter handed to
  // `piece` is what lets a row make each name different.
  auto repeat = [&](std::string_view head, auto piece) {
    std::string body(head);
    for (int i = 0; body.size() < kSize; ++i) body += piece(i);
    return body + "</D:prop>";
  };
  struct Case {
    const char* name;
    std::string body;
    std::size_t names;  // distinct properties listed
  };
  // A count of 0 does not mean an empty list: rows named "distinct" are held to a lower bound
  // instead, and the rest only have to be answered. The repeated "a" counts once, hence the 1.
  const Case cases[] = {
      {"distinct names", repeat("<D:prop>", [](int i) { return fmt::format("<p{}/>", i); }), 0},
      {"unclosed elements", repeat("<D:prop>", [](int) { return std::string("<a>"); }), 1},
      {"distinct unclosed", repeat("<D:prop>", [](int i) { return fmt::format("<u{}>", i); }), 0},
      {"nothing but <", std::string(kSize, '<'), 0},
      {"nothing but </", repeat("", [](int) { return std::string("</"); }), 0},
      {"props without end", repeat("", [](int) { return std::string("<D:prop>"); }), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string r = proppatch_reply("", c.body, kPrefix);
    std::string list = prop_list(r);
    std::size_t listed = 0;
    // Counts the empty elements by their "/>", moving on by two so that no match is seen twice.
    for (std::size_t at = list.find("/>"); at != std::string::npos; at = list.find("/>", at + 2))
      ++listed;
    // The bound is loose on purpose of the sizes: at ten bytes or fewer for each "p" element, a
    // megabyte holds over 100000 of them, twice what is asked.
    if (c.names) EXPECT_EQ(listed, c.names);
    else if (std::string_view(c.name).starts_with("distinct")) EXPECT_GT(listed, 50000u);
  }
}

}  // namespace
}  // namespace drive_core
