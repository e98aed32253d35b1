/*
 * Checks the lock table in two layers. The first tests call LockTable and the header helpers
 * directly, with serial tokens and a clock that stands still until the test moves it, so exact
 * expiry seconds can be checked. The later ones send whole requests through the DavFixture and
 * look at status, headers and body, which shows that the lock methods and the write guards share
 * one table. State carries over within a test: a token from one step is what later steps present
 * or withhold, so the order of the lines matters.
 */
#include "agent/drive-core/src/webdav/lock_table.h"

#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/drive-core/src/webdav/dav_test_support.h"
#include "agent/drive-core/src/webdav/lock_methods.h"

namespace drive_core::testing {
namespace {

using ::testing::HasSubstr;

// Each header line passed in must bring its own CRLF, because the CRLF added at the end is the
// blank line that closes the head. With "" the head is just the request line and that blank line.
std::string head_with(std::string_view lines) {
  return fmt::format("PUT /x HTTP/1.1\r\n{}\r\n", lines);
}

TEST(LockTable, CoverageNamingAndExpiry) {
  auto now = std::chrono::steady_clock::time_point{};
  int serial = 0;
  // Both lambdas capture by reference, so adding to `now` moves the table's time, and the tokens
  // come out as t1, t2 and so on in the order locks are granted.
  LockTable table([&] { return now; }, [&] { return fmt::format("opaquelocktoken:t{}", ++serial); });

  std::string a = table.lock("A", head_with("")).value();
  EXPECT_FALSE(table.permits("A", head_with("")));
  EXPECT_FALSE(table.permits("A/f", head_with("")));
  EXPECT_FALSE(table.permits("A/", head_with("")));
  // "AB" begins with "A" but is not below it: coverage goes by whole path segments, not by string
  // prefix.
  EXPECT_TRUE(table.permits("AB", head_with("")));
  // Coverage runs downward only, so the lock on A leaves its parent, the root, free.
  EXPECT_TRUE(table.permits("", head_with("")));
  // The token anywhere in If, or failing that in Lock-Token.
  EXPECT_TRUE(table.permits("A/f", head_with("If: <http://h/A> (<" + a + "> [\"etag\"])\r\n")));
  EXPECT_TRUE(table.permits("A/f", head_with("Lock-Token: <" + a + ">\r\n")));
  EXPECT_TRUE(table.permits("A/f", head_with("if: (" + a + ")\r\n")));
  EXPECT_FALSE(table.permits("A/f", head_with("If: (<opaquelocktoken:t9>)\r\n")));

  // A lock below a locked folder is granted anew and then needs both tokens.
  std::string f = table.lock("A/f", head_with("")).value();
  // The second lock was granted without naming A's token, since lock() looks only for a lock on
  // the very same path. Coverage by a parent matters to permits() alone.
  EXPECT_NE(f, a);
  EXPECT_FALSE(table.permits("A/f", head_with("If: (<" + a + ">)\r\n")));
  EXPECT_TRUE(table.permits("A/f", head_with("If: (<" + a + ">) (<" + f + ">)\r\n")));
  // Locks below the path do not count.
  table.unlock("A", a);
  // The lock on A/f is still held here, yet A is free again without any token.
  EXPECT_TRUE(table.permits("A", head_with("")));

  // The root covers only itself.
  table.lock("", head_with(""));
  EXPECT_FALSE(table.permits("", head_with("")));
  EXPECT_TRUE(table.permits("B", head_with("")));

  // Refresh keeps the token and moves the expiry; without the token: none.
  now += std::chrono::seconds(3000);
  // The lock on A/f was taken at 0 and runs to 3600, so at 3000 it still refuses a caller without
  // its token.
  EXPECT_FALSE(table.lock("A/f", head_with("")));
  // The refresh at 3000 moves the expiry to 6600. The lock is therefore still there at 6599 and
  // goes at exactly 6600, because an expiry equal to now counts as expired.
  EXPECT_EQ(table.lock("A/f", head_with("If: (<" + f + ">)\r\n")), f);
  now += std::chrono::seconds(3599);
  table.purge_expired();
  EXPECT_TRUE(table.find("A/f"));
  now += std::chrono::seconds(1);
  table.purge_expired();
  EXPECT_FALSE(table.find("A/f"));
  EXPECT_TRUE(table.permits("A/f", head_with("")));
}

TEST(LockTable, TokensAreFreshUuids) {
  // The fixed "4" and the [89ab] are the version and variant digits of a UUID v4; the other digits
  // are free.
  std::regex shape("opaquelocktoken:[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::string first = new_lock_token();
  EXPECT_TRUE(std::regex_match(first, shape)) << first;
  EXPECT_NE(first, new_lock_token());
}

TEST(LockTable, HeaderHelpers) {
  // Repeated brackets are all stripped, and the next line shows that a bare token is accepted as
  // it is.
  EXPECT_EQ(lock_token_value(head_with("Lock-Token: <<tok>>\r\n")), "tok");
  EXPECT_EQ(lock_token_value(head_with("Lock-Token: tok\r\n")), "tok");
  EXPECT_FALSE(lock_token_value(head_with("")));
  EXPECT_EQ(if_match_value(head_with("If-Match: \"abc\"\r\n")), "abc");
  EXPECT_EQ(if_match_value(head_with("If-Match: abc\r\n")), "abc");
  EXPECT_FALSE(if_match_value(head_with("")));
}

// AB sits beside the folder A as a sibling whose name merely starts the same, to catch a prefix
// comparison in the guards.
class LockMethodsTest : public DavFixture {
 protected:
  void SetUp() override {
    drive->add_folder("A");
    drive->add_file("A/f", "f");
    drive->add_file("AB", "ab");
  }
};

TEST_F(LockMethodsTest, LockReplyCarriesTheTokenTwice) {
  // The client asks for 60 seconds, but the reply announces the fixed lifetime of 3600.
  Reply reply = at("LOCK", "A/f", "Depth: 0\r\nTimeout: Second-60\r\n",
                   "<?xml version=\"1.0\"?><D:lockinfo xmlns:D=\"DAV:\"/>");
  EXPECT_EQ(reply.status, 200);
  std::string header = reply.header("Lock-Token").value();
  // Two angle brackets, 16 characters of "opaquelocktoken:" and 36 of the hyphenated UUID.
  ASSERT_EQ(header.size(), 2 + 16 + 36u);
  std::string token = header.substr(1, header.size() - 2);
  EXPECT_EQ(reply.header("Timeout"), "Second-3600");
  EXPECT_EQ(reply.header("Content-Type"), "text/xml; charset=utf-8");
  EXPECT_EQ(reply.body, lock_discovery_xml(token, url("A/f")));
  EXPECT_THAT(reply.body, HasSubstr("<D:locktoken><D:href>" + token + "</D:href>"));

  // Second LOCK: 423 without the token; refreshed with it, in If or Lock-Token.
  Reply refused = at("LOCK", "A/f");
  EXPECT_EQ(refused.status, 423);
  EXPECT_EQ(refused.body, "");
  // Getting the same header back proves a refresh; a new lock would carry another token.
  EXPECT_EQ(at("LOCK", "A/f", "If: (<" + token + ">)\r\n").header("Lock-Token"), header);
  EXPECT_EQ(at("LOCK", "A/f", "Lock-Token: " + header + "\r\n").header("Lock-Token"), header);
}

TEST_F(LockMethodsTest, LockRootHrefIsTheTargetEscaped) {
  drive->add_file("A/x&y", "amp");
  Reply reply = at("LOCK", "A/x&y");
  EXPECT_THAT(reply.body, HasSubstr("<D:lockroot><D:href>" + url("A/x&amp;y") + "</D:href>"));
}

TEST_F(LockMethodsTest, WritesUnderALock) {
  // The value keeps its angle brackets, so the If header below comes out as "(<token>)".
  std::string token = at("LOCK", "A").header("Lock-Token").value();
  EXPECT_EQ(at("PUT", "A/f", "", "x").status, 423);
  EXPECT_EQ(at("PUT", "A/f", "If: <" + url("A") + "> (" + token + ")\r\n", "x").status, 204);
  EXPECT_EQ(at("PUT", "AB", "", "x").status, 204);

  // A locked file does not stop the DELETE of its folder.
  std::string f = at("LOCK", "B/f").header("Lock-Token").value();
  // The lock on B/f was taken before B or B/f existed: LOCK needs no item on the drive.
  drive->add_folder("B");
  drive->add_file("B/f", "f");
  EXPECT_EQ(at("DELETE", "B").status, 204);
  (void)f;
}

TEST_F(LockMethodsTest, Unlock) {
  std::string header = at("LOCK", "A/f").header("Lock-Token").value();
  std::string other = at("LOCK", "AB").header("Lock-Token").value();
  // A missing Lock-Token is a bad request, while a token that is not the path's own is a conflict.
  // Repeating a successful UNLOCK also gives 409, since the lock is gone by then.
  EXPECT_EQ(at("UNLOCK", "A/f").status, 400);
  EXPECT_EQ(at("UNLOCK", "A/f", "Lock-Token: " + other + "\r\n").status, 409);
  EXPECT_EQ(at("UNLOCK", "A/f", "Lock-Token: " + header + "\r\n").status, 204);
  EXPECT_EQ(at("UNLOCK", "A/f", "Lock-Token: " + header + "\r\n").status, 409);
  EXPECT_EQ(at("PUT", "A/f", "", "x").status, 204);
}

TEST_F(LockMethodsTest, LockAndUnlockWorkOfflineAndOnJunkNames) {
  drive->set_online(false);
  Reply junk = at("LOCK", "A/~$a.docx");
  EXPECT_EQ(junk.status, 200);
  // A local-only name is still guarded by its lock, and the 201 below comes while the drive is
  // offline.
  EXPECT_EQ(at("PUT", "A/~$a.docx", "", "x").status, 423);
  EXPECT_EQ(at("PUT", "A/~$a.docx", "If: (" + junk.header("Lock-Token").value() + ")\r\n", "x")
                .status,
            201);
  EXPECT_EQ(at("UNLOCK", "A/~$a.docx", "Lock-Token: " + junk.header("Lock-Token").value() + "\r\n")
                .status,
            204);
}

TEST_F(LockMethodsTest, ExpiredLocksGoAtTheNextRequest) {
  auto now = std::chrono::steady_clock::now();
  // The table is swapped before the first request, so each lock in this test is timed by `now`.
  // The starting value is of no importance, as only the distance to the expiry counts.
  shared.locks = std::make_shared<LockTable>([&] { return now; });
  std::string token = at("LOCK", "A/f").header("Lock-Token").value();
  now += std::chrono::seconds(3600);
  // No purge is called here; handling the PUT must itself drop the lock that expired at this very
  // second.
  EXPECT_EQ(at("PUT", "A/f", "", "x").status, 204);
  EXPECT_NE(at("LOCK", "A/f").header("Lock-Token").value(), token);
}

}  // namespace
}  // namespace drive_core::testing
