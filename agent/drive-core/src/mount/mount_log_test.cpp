/*
 * Checks the line format, the rotation and the eliding of mount.log against real files in a
 * temporary folder. The rotation test passes a limit of 200 bytes instead of the default, so a
 * handful of short lines is enough to move the file.
 */
#include "agent/drive-core/src/mount/mount_log.h"

#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/drive-core/src/testing/temp_files.h"

namespace drive_core {
namespace {

namespace fs = std::filesystem;

TEST(MountLog, LineFormat) {
  std::tm local{};
  local.tm_year = 125;
  local.tm_mon = 2;
  local.tm_mday = 4;
  local.tm_hour = 10;
  local.tm_min = 11;
  local.tm_sec = 12;
  // Lets mktime find out whether summer time applies, so localtime_r gives back 10:11 in any time
  // zone the test runs in.
  local.tm_isdst = -1;
  auto when = std::chrono::system_clock::from_time_t(std::mktime(&local)) +
              std::chrono::milliseconds(345);
  EXPECT_EQ(mount_log_line("MOUNTED ok at J:", when), "[2025-03-04 10:11:12.345] MOUNTED ok at J:\n");
}

TEST(MountLog, AppendsRecreatesAndRotatesOnce) {
  testing::TempDir temp("mount-log");
  MountLog log(temp.path() / "drive", 200);
  log.write("first");
  log.write("second");
  std::regex line(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] (\w+)\n)");
  std::string text = testing::read_file(log.path());
  EXPECT_TRUE(std::regex_match(text.substr(0, text.find('\n') + 1), line)) << text;
  EXPECT_THAT(text, ::testing::EndsWith("] second\n"));
  EXPECT_LT(text.find("first"), text.find("second"));

  fs::remove(log.path());
  log.write("again");
  EXPECT_THAT(testing::read_file(log.path()), ::testing::EndsWith("] again\n"));

  // The "again" line takes 32 bytes, so six more lines fill the file to exactly 200; the seventh
  // moves it to mount.log.1, and "again" is still there to be found.
  for (int i = 0; i < 10; ++i) log.write("x");  // 28 bytes each: past 200
  fs::path rotated = log.path();
  rotated += ".1";
  EXPECT_TRUE(fs::exists(rotated));
  EXPECT_LE(fs::file_size(rotated), 200u);
  EXPECT_LE(fs::file_size(log.path()), 200u);
  EXPECT_THAT(testing::read_file(rotated), ::testing::HasSubstr("] again\n"));
  // Three of these fit behind the 112 bytes left; then every seven lines start a new file.
  for (int i = 0; i < 20; ++i) log.write("y");
  EXPECT_LE(fs::file_size(log.path()) + fs::file_size(rotated), 400u);
  EXPECT_FALSE(fs::exists(temp.path() / "drive" / "mount.log.2"));
}

TEST(MountLog, ElidesTheMountId) {
  EXPECT_EQ(elide_mount_id("net use J: \\\\127.0.0.1@1\\drive\\abc\\Lexoria failed: abc", "abc"),
            "net use J: \\\\127.0.0.1@1\\drive\\…\\Lexoria failed: …");
  EXPECT_EQ(elide_mount_id("nothing here", "abc"), "nothing here");
}

}  // namespace
}  // namespace drive_core
