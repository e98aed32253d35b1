// The Windows command lines, checked as text through a scripted runner.

#include "agent/drive-core/src/mount/windows_redirector.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/drive-core/src/mount/scripted_runner.h"
#include "agent/drive-core/src/testing/temp_files.h"

namespace drive_core {
namespace {

using ::testing::ElementsAre;
using testing::ScriptedRunner;

// A fixed 32-digit id that makes the expected paths predictable.
constexpr const char* kId = "0123456789abcdef0123456789abcdef";

// The cases cover a full mount URL, one without a port, one without a path and one with two
// schemes in a row. The path-less URL still ends in a backslash, since the separator is part of
// the format.
TEST(WindowsLines, UncPathAndLabelKey) {
  struct Case {
    std::string url, unc;
  } cases[] = {
      {fmt::format("http://127.0.0.1:17818/drive/{}/Lexoria", kId),
       fmt::format("\\\\127.0.0.1@17818\\drive\\{}\\Lexoria", kId)},
      {"http://127.0.0.1/a/b", "\\\\127.0.0.1\\a\\b"},
      {"http://127.0.0.1:17818", "\\\\127.0.0.1@17818\\"},
      {"https://http://127.0.0.1:1/x", "\\\\127.0.0.1@1\\x"},
  };
  for (const auto& c : cases) EXPECT_EQ(webdav_unc_path(c.url), c.unc) << c.url;
  // Both leading backslashes of the UNC path become "#", which is why the expected key holds "##"
  // right after the prefix.
  EXPECT_EQ(label_key(webdav_unc_path(cases[0].url)),
            fmt::format("HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\"
                        "MountPoints2\\##127.0.0.1@17818#drive#{}#Lexoria",
                        kId));
}

// Compares the whole text, so a change in quoting, order or separators shows up here. The first
// limit, 0xFFFFFFFF, appears in decimal as 4294967295.
TEST(WindowsLines, ElevationScriptIsExact) {
  EXPECT_EQ(
      elevation_script(),
      "Start-Process cmd -Verb RunAs -Wait -WindowStyle Hidden -ArgumentList '/c "
      "reg add \"HKLM\\SYSTEM\\CurrentControlSet\\Services\\WebClient\\Parameters\" /v "
      "FileSizeLimitInBytes /t REG_DWORD /d 4294967295 /f /reg:64 & "
      "reg add \"HKLM\\SYSTEM\\CurrentControlSet\\Services\\WebClient\\Parameters\" /v "
      "SendReceiveTimeoutInSec /t REG_DWORD /d 1800 /f /reg:64 & "
      "net stop WebClient /y & net start WebClient'");
}

// The good cases vary line endings, tabs and repeated prefixes. The others give no value for an
// overflow past 32 bits, a prefix without digits, digits that are not hex and a type other than
// REG_DWORD. With two matching lines the first one wins.
TEST(WindowsLines, RegQueryValues) {
  struct Case {
    std::string output;
    std::optional<std::uint32_t> value;
  } cases[] = {
      {"\r\nHKEY_LOCAL_MACHINE\\...\\Parameters\r\n    FileSizeLimitInBytes    REG_DWORD    "
       "0xffffffff\r\n\r\n",
       0xFFFFFFFFu},
      {"  SendReceiveTimeoutInSec\tREG_DWORD \t 0x708", 1800u},
      {"x REG_DWORD 0x0x+E10", 0xE10u},
      {"x REG_DWORD 0x100000000", std::nullopt},
      {"x REG_DWORD 0x", std::nullopt},
      {"x REG_DWORD 0xzz", std::nullopt},
      {"x REG_SZ 0x10", std::nullopt},
      {"x REG_DWORD 0x1\ny REG_DWORD 0x2", 1u},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_reg_dword(c.output), c.value) << c.output;

  // The size limit must match exactly, so one below it already needs the change. The timeout is a
  // minimum: 1800 and 3600 pass, 60 does not.
  const auto& size = WEBCLIENT_LIMITS[0];
  const auto& timeout = WEBCLIENT_LIMITS[1];
  EXPECT_FALSE(limit_needs_change(size, 0xFFFFFFFFu));
  EXPECT_TRUE(limit_needs_change(size, 0xFFFFFFFEu));
  EXPECT_FALSE(limit_needs_change(timeout, 1800));
  EXPECT_FALSE(limit_needs_change(timeout, 3600));
  EXPECT_TRUE(limit_needs_change(timeout, 60));
}

TEST(WindowsLines, ListingShowsTheMountPoint) {
  // Laid out like the output of "net use", with a header, a rule and a closing sentence, to show
  // that those lines do not match a drive letter.
  std::string listing = fmt::format(
      "New connections will not be remembered.\r\n\r\n"
      "Status       Local     Remote                    Network\r\n"
      "-------------------------------------------------------------------------------\r\n"
      "OK           J:        \\\\127.0.0.1@17818\\drive\\{}\\Lexoria   Web Client Network\r\n"
      "The command completed successfully.\r\n",
      kId);
  EXPECT_TRUE(listing_shows(listing, "J:"));
  EXPECT_TRUE(listing_shows(listing, "J:\\"));
  // The match is case-sensitive, so callers must use the same letter case as the listing.
  EXPECT_FALSE(listing_shows(listing, "j:"));
  EXPECT_FALSE(listing_shows(listing, "K:"));
  // A lone backslash strips down to an empty name, which must not match every line.
  EXPECT_FALSE(listing_shows(listing, "\\"));
  EXPECT_EQ(listing_remote(listing, "J:\\"),
            fmt::format("\\\\127.0.0.1@17818\\drive\\{}\\Lexoria", kId));
  EXPECT_EQ(listing_remote(listing, "K:"), std::nullopt);

  // is_own_remote() only compares text, so the runner needs no script here.
  ScriptedRunner runner;
  WindowsRedirector redirector(runner);
  EXPECT_TRUE(redirector.is_own_remote(*listing_remote(listing, "J:"), 17818));
  // The same remote is foreign to another port, which keeps one server from claiming the drive of
  // another.
  EXPECT_FALSE(redirector.is_own_remote(*listing_remote(listing, "J:"), 17819));
  EXPECT_FALSE(redirector.is_own_remote("\\\\fileserver\\drive\\x", 17818));
}

// A trailing backslash in the Windows folder is not doubled, and powershell resolves to its own
// subfolder of System32 rather than to System32 itself.
TEST(WindowsLines, ProgramsRunFromSystem32) {
  EXPECT_EQ(windows_program_path("net", "C:\\Windows"), "C:\\Windows\\System32\\net.exe");
  EXPECT_EQ(windows_program_path("cmdkey", "D:\\WINNT\\"), "D:\\WINNT\\System32\\cmdkey.exe");
  EXPECT_EQ(windows_program_path("powershell", "C:\\Windows"),
            "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe");
}

// Shared setup for attach_drive(): a URL, the UNC path it must turn into, and a redirector over a
// scripted runner. The runner is declared before the redirector because the redirector keeps a
// reference to it.
class Attach : public ::testing::Test {
 protected:
  std::string url = fmt::format("http://127.0.0.1:17818/drive/{}/Lexoria", kId);
  std::string unc = fmt::format("\\\\127.0.0.1@17818\\drive\\{}\\Lexoria", kId);
  // The query as one line with spaces between the arguments, the form that call_lines() is
  // compared against.
  std::string query(std::string_view name) {
    return fmt::format(
        "reg query HKLM\\SYSTEM\\CurrentControlSet\\Services\\WebClient\\Parameters /v {} /reg:64",
        name);
  }
  void limits(std::string size, std::string timeout) {
    runner.on({"reg", "query"}, [=](const std::vector<std::string>& argv) {
      // argv is reg, query, key, /v, name, /reg:64, so index 4 holds the name of the limit being
      // asked for.
      bool is_size = argv[4] == "FileSizeLimitInBytes";
      return ScriptedRunner::ok(fmt::format("    {}    REG_DWORD    {}\r\n", argv[4],
                                            is_size ? size : timeout));
    });
  }
  ScriptedRunner runner;
  WindowsRedirector redirector{runner};
};

TEST_F(Attach, GoodLimitsMapAndLabel) {
  // 0xe10 is 3600, above the minimum of 1800, so neither limit needs a change.
  limits("0xffffffff", "0xe10");
  ASSERT_TRUE(redirector.attach_drive(url, "J:"));
  // ElementsAre demands exactly these five calls in this order, which also proves that no
  // elevation ran.
  EXPECT_THAT(runner.call_lines(),
              ElementsAre(query("FileSizeLimitInBytes"), query("SendReceiveTimeoutInSec"),
                          "net start WebClient", fmt::format("net use J: {} /persistent:no", unc),
                          fmt::format("reg add {} /v _LabelFromReg /t REG_SZ /d Lexoria Drive /f",
                                      label_key(unc))));
}

TEST_F(Attach, WrongLimitElevatesOncePerRedirector) {
  // 0x3c is 60, below the minimum of 1800. The size is right, so both queries run before the limit
  // is found wrong.
  limits("0xffffffff", "0x3c");
  ASSERT_TRUE(redirector.attach_drive(url, "J:"));
  auto first = runner.calls();
  // Two queries, the elevation, the service start, the mapping and the label. The elevation is
  // therefore at index 2.
  ASSERT_EQ(first.size(), 6u);
  EXPECT_THAT(first[2], ElementsAre("powershell", "-NoProfile", "-Command", elevation_script()));

  // The user already saw the prompt; declining it must not bring it back on
  // every attempt.
  ASSERT_TRUE(redirector.attach_drive(url, "J:"));
  auto calls = runner.call_lines();
  // The scripted limits are still wrong on the second attempt, so only the remembered flag can
  // hold the prompt back.
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                          [](const std::string& c) { return c.starts_with("powershell"); }),
            1);
}

TEST_F(Attach, WrongSizeLimitSkipsTheTimeoutQuery) {
  // 0xfffffffe is one below the required size, so the check stops at the first limit and the
  // elevation follows directly as the second call.
  limits("0xfffffffe", "0x708");
  ASSERT_TRUE(redirector.attach_drive(url, "J:"));
  auto calls = runner.call_lines();
  EXPECT_EQ(calls[0], query("FileSizeLimitInBytes"));
  EXPECT_TRUE(calls[1].starts_with("powershell -NoProfile -Command Start-Process"));
}

TEST_F(Attach, UnreadableLimitsDoNotElevate) {
  // A limit can be unreadable in two ways: reg does not start at all, or it runs and exits with 1
  // and no output. Attaching goes on in both.
  runner.on({"reg", "query"}, {ScriptedRunner::cannot_start("no reg")});
  ASSERT_TRUE(redirector.attach_drive(url, "J:"));
  runner.on({"reg", "query"}, {ScriptedRunner::exits(1, "", "ERROR: value not found")});
  ASSERT_TRUE(redirector.attach_drive(url, "J:"));
  for (const auto& line : runner.call_lines()) EXPECT_FALSE(line.starts_with("powershell")) << line;
}

TEST_F(Attach, MappingFailures) {
  limits("0xffffffff", "0x708");
  // Only stderr has text here. The expected message has neither the space that joins the two
  // streams nor the closing line break.
  runner.on({"net", "use", "J:"}, {ScriptedRunner::exits(2, "", "System error 67 has occurred.\r\n")});
  auto failed = redirector.attach_drive(url, "J:");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().mensagem(),
            fmt::format("net use J: {} failed: System error 67 has occurred.", unc));

  // With text on both streams, stdout comes first and each part loses its own outer spaces.
  runner.on({"net", "use", "J:"}, {ScriptedRunner::exits(2, " out \r\n", " err ")});
  EXPECT_EQ(redirector.attach_drive(url, "J:").error().mensagem(),
            fmt::format("net use J: {} failed: out err", unc));

  // When the program cannot start, the runner's error is passed on as it is, without the "net use"
  // prefix.
  runner.on({"net", "use", "J:"}, {ScriptedRunner::cannot_start("cannot start net")});
  EXPECT_EQ(redirector.attach_drive(url, "J:").error().mensagem(), "cannot start net");
  // Labelling comes after a successful mapping, so none of the three failures may reach it.
  for (const auto& line : runner.call_lines()) EXPECT_FALSE(line.starts_with("reg add")) << line;
}

TEST(WindowsRedirector, UnmountOnlyWhatIsListed) {
  ScriptedRunner runner;
  WindowsRedirector redirector(runner);
  // Nothing is scripted, so the listing does not show J: and the unmount succeeds after that
  // single call.
  ASSERT_TRUE(redirector.unmount_drive("J:"));
  EXPECT_THAT(runner.call_lines(), ElementsAre("net use"));

  // Now the listing shows J:, so the delete runs and its failure has to come back.
  runner.on({"net", "use"}, {ScriptedRunner::ok("OK  J:  \\\\127.0.0.1@1\\drive\\x\\Lexoria  Web Client Network\r\n")});
  runner.on({"net", "use", "J:"}, {ScriptedRunner::exits(2, "", "System error 2148.\r\n")});
  auto failed = redirector.unmount_drive("J:");
  ASSERT_FALSE(failed);
  // Unlike the attach error, this one keeps stderr untrimmed, line break included.
  EXPECT_EQ(failed.error().mensagem(), "net use /delete failed: System error 2148.\r\n");
  EXPECT_EQ(runner.call_lines().back(), "net use J: /delete /y");

  ASSERT_TRUE(redirector.forget_credential());
  EXPECT_EQ(runner.call_lines().back(), "cmdkey /delete:127.0.0.1");
}

TEST(WindowsRedirector, PrepareMountPoint) {
  ScriptedRunner runner;
  WindowsRedirector redirector(runner);
  // Either letter case, a trailing backslash and surrounding spaces are all accepted as a drive
  // letter, for which no folder is made.
  for (std::string letter : {"J:", "j:", "J:\\", "  J: "}) {
    EXPECT_TRUE(redirector.prepare_mount_point(letter)) << letter;
  }
  drive_core::testing::TempDir temp("mount-prepare");
  auto folder = temp.path() / "a" / "b";
  ASSERT_TRUE(redirector.prepare_mount_point(folder.string()));
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  // A second call on the folder just made must succeed as well.
  EXPECT_TRUE(redirector.prepare_mount_point(folder.string()));
  drive_core::testing::write_file(temp.path() / "file", "x");
  EXPECT_EQ(redirector.prepare_mount_point((temp.path() / "file").string()).error().mensagem(),
            fmt::format("mount path exists but is not a directory: {}",
                        (temp.path() / "file").string()));
  // Preparing a mount point works on the file system alone and runs no command.
  EXPECT_TRUE(runner.calls().empty());
}

}  // namespace
}  // namespace drive_core
