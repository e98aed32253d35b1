/*
 * Checks the saving, loading and pruning of config.cpp against real files. The fixture roots a
 * fixed profile folder in a temporary folder, so tests that save or load a configuration stay out
 * of the user's home. Saved bytes are compared as exact text, and loading is driven by a table
 * that pairs a file's content with the expected configuration and warning. The tests at the end
 * cover how folder paths are derived and what pruning spares.
 */
#include "agent/drive-core/src/testing/temp_files.h"
#include "agent/drive-core/src/config/config.h"
#include "agent/drive-core/src/config/atomic_file.h"

#include <sys/resource.h>
#include <unistd.h>

#include <csignal>

#include <fstream>
#include <random>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/cripto.h"
#include "base/log.h"

namespace drive_core {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using drive_core::testing::read_file;
using drive_core::testing::write_file;

// Fixes the name argument, so the fixture can hold the folder as a plain default-constructed
// member.
struct TempDir : drive_core::testing::TempDir {
  TempDir() : drive_core::testing::TempDir("drive-config") {}
};

class ConfigTest : public ::testing::Test {
 protected:
  // Spelled out by hand instead of calling drive_config_folder, so a change of the folder layout
  // makes these tests fail.
  fs::path config_file() const { return dir_.path() / ".lexoria-helper" / "drive" / "config.json"; }
  // Must stay above folders_: members are initialised in declaration order, and folders_ is built
  // from dir_.path().
  TempDir dir_;
  FixedKnownFolders folders_{dir_.path()};
};

TEST_F(ConfigTest, DefaultsAreSavedAsFiveLinesWithoutAFinalLineEnd) {
  ASSERT_TRUE(save_config(drive_config_default(), folders_));  // creates the folder
  EXPECT_EQ(read_file(config_file()),
            "{\n  \"mount_point\": \"J:\",\n  \"webdav_port\": 17818,\n  \"auto_mount\": true\n}");
  // Only the file itself is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(config_file().parent_path()),
                          fs::directory_iterator()),
            1);
}

TEST_F(ConfigTest, SavedConfigLoadsBackUnchanged) {
  // The value holds one backslash and two quotes. In the file each gets a backslash in front, so
  // K:\dir "quoted" is stored as K:\\dir \"quoted\", and loading must undo exactly that.
  const DriveConfig config{"K:\\dir \"quoted\"", 18000, false};
  ASSERT_TRUE(save_config(config, folders_));
  EXPECT_THAT(read_file(config_file()), HasSubstr(R"("K:\\dir \"quoted\"")"));
  EXPECT_EQ(load_config(folders_), config);
}

TEST_F(ConfigTest, SaveReportsAFolderThatCannotBeCreated) {
  // A regular file where a parent folder is needed makes create_directories fail, so save_config
  // returns before it tries to write config.json.
  write_file(dir_.path() / ".lexoria-helper", "a file where the folder goes");
  auto saved = save_config(drive_config_default(), folders_);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().mensagem(),
            "create config dir " + (dir_.path() / ".lexoria-helper" / "drive").string());
}

// The file size limit makes the kernel refuse a write part way through.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &before_);
    // Going over the limit raises SIGXFSZ, whose default action ends the process. With the signal
    // ignored, the write fails with an error code that the code under test can return.
    previous_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = before_;
    // Only the soft limit is lowered. The hard limit stays as it was, so an unprivileged process
    // may raise the soft one again in the destructor.
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  // The limit goes back first and the handler second; the other way round, a write in between
  // could still end the process.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &before_);
    std::signal(SIGXFSZ, previous_handler_);
  }

 private:
  rlimit before_{};
  void (*previous_handler_)(int) = nullptr;
};

TEST_F(ConfigTest, AWriteThatFailsKeepsTheOldFileWhole) {
  const DriveConfig old{"K:", 18000, false};
  ASSERT_TRUE(save_config(old, folders_));
  const std::string before = read_file(config_file());
  {
    // Eight bytes are fewer than any saved configuration, so the write cannot complete. The limit
    // holds for the whole process, hence the narrow scope: it is lifted before the checks run.
    FileSizeLimit limit(8);
    EXPECT_FALSE(save_config(DriveConfig{"L:", 19000, true}, folders_));
  }
  EXPECT_EQ(read_file(config_file()), before);
  EXPECT_EQ(load_config(folders_), old);
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(config_file().parent_path()),
                          fs::directory_iterator()),
            1);

  // The same for a copy whose source cannot be read.
  EXPECT_FALSE(replace_file_with_copy(config_file(), dir_.path() / "missing"));
  EXPECT_EQ(read_file(config_file()), before);
  EXPECT_EQ(std::distance(fs::directory_iterator(config_file().parent_path()),
                          fs::directory_iterator()),
            1);
}

// Each case replaces the file, loads it and compares both the result and the log. A rejected file
// gives the defaults as a whole: in the case with "K:" but no port, the mount point comes back as
// "J:", not "K:".
TEST_F(ConfigTest, LoadTakesTheFileOrFallsBackToTheDefaults) {
  const DriveConfig defaults = drive_config_default();
  struct Case {
    std::optional<std::string> file;  // nullopt: no file
    DriveConfig expected;
    std::string warning;  // expected part of the WARN event; empty: no event
  };
  // The accepted cases show that unknown fields are skipped, that an array fills the fields by
  // position, and that only auto_mount may be absent. An empty mount point and port 0 pass,
  // because parsing checks types and not meaning. Port 70000 fails since 16 bits end at 65535, and
  // an explicit null is not the same as an absent field.
  const Case cases[] = {
      {std::nullopt, defaults, ""},
      {R"({"mount_point":"K:","webdav_port":18000})", {"K:", 18000, true}, ""},
      {R"({"mount_point":"K:","webdav_port":18000,"auto_mount":false,"extra":[1,{"a":null}]})",
       {"K:", 18000, false}, ""},
      {"{\"mount_point\":\"\",\"webdav_port\":0}  \r\n\t ", {"", 0, true}, ""},
      {R"(["K:",18000])", {"K:", 18000, true}, ""},
      {R"(["K:",18000,false])", {"K:", 18000, false}, ""},
      {R"({"mount_point":"K:"})", defaults, "missing field `webdav_port`"},
      {R"({"webdav_port":18000})", defaults, "missing field `mount_point`"},
      {R"({"mount_point":"K:","webdav_port":70000})", defaults, "u16"},
      {R"({"mount_point":"K:","webdav_port":-1})", defaults, "u16"},
      {R"({"mount_point":"K:","webdav_port":17818.5})", defaults, "u16"},
      {R"({"mount_point":"K:","webdav_port":18000,"auto_mount":null})", defaults,
       "expected a boolean"},
      {R"({"mount_point":"K:","webdav_port":1,"webdav_port":2})", defaults,
       "duplicate field `webdav_port`"},
      {R"(["K:"])", defaults, "invalid length 1, expected struct DriveConfig with 3 elements"},
      {R"(["K:",1,true,4])", defaults, "trailing characters"},
      {R"({"mount_point":"K:","webdav_port":1} {})", defaults, "trailing characters"},
      {R"("J:")", defaults, "expected struct DriveConfig"},
      {"{\"mount_point\":\"K:\",", defaults, "line 1"},
      {"{\"mount_point\":\"\xff\",\"webdav_port\":1}", defaults, ""},  // not UTF-8: no event
  };
  for (const auto& c : cases) {
    std::error_code ec;
    // The error code overload is used because the first case has no file to remove.
    fs::remove(config_file(), ec);
    if (c.file) write_file(config_file(), *c.file);
    // A new capture for each case keeps the events of earlier cases out of the count.
    base::CapturaLog log;
    EXPECT_EQ(load_config(folders_), c.expected) << c.file.value_or("(no file)");
    const auto events = log.eventos("drive_core::config");
    if (c.warning.empty()) {
      EXPECT_TRUE(events.empty()) << c.file.value_or("(no file)");
    } else {
      ASSERT_EQ(events.size(), 1u) << *c.file;
      EXPECT_EQ(events[0].nivel, base::NivelLog::aviso);
      EXPECT_THAT(events[0].mensagem,
                  StartsWith("invalid drive config at " + config_file().string() + ": "));
      EXPECT_THAT(events[0].mensagem, HasSubstr(c.warning)) << *c.file;
    }
    // Loading never rewrites the file.
    if (c.file) {
      EXPECT_EQ(read_file(config_file()), *c.file);
    }
  }

  // A file that cannot be read is not an invalid one: no event.
  fs::remove(config_file());
  // A folder now stands at the file's path, so load_config stops at its is_regular_file check and
  // never reaches the parser, which is where the warning comes from.
  fs::create_directories(config_file());
  base::CapturaLog log;
  EXPECT_EQ(load_config(folders_), defaults);
  EXPECT_TRUE(log.eventos("drive_core::config").empty());
}

TEST(ConfigFolders, FollowTheProfileFolder) {
  FixedKnownFolders home(fs::path("/home/u"));
  EXPECT_EQ(drive_config_folder(home), fs::path("/home/u/.lexoria-helper/drive"));
  FixedKnownFolders unknown(std::nullopt);
  // An unknown profile folder becomes an empty path, and joining onto an empty path gives a
  // relative one.
  EXPECT_EQ(drive_config_folder(unknown), fs::path(".lexoria-helper/drive"));
  EXPECT_EQ(cache_folder("t", unknown).parent_path(), fs::path(".lexoria-helper/drive/cache"));

  const auto name = cache_folder("token-1", home).filename().string();
  EXPECT_EQ(name, base::sha256_hex("token-1").substr(0, 16));
  EXPECT_EQ(name.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(cache_folder("token-1", home), cache_folder("token-1", home));
  // The token is hashed byte for byte, so one trailing space leads to a different cache folder.
  EXPECT_NE(cache_folder("token-1", home), cache_folder("token-1 ", home));  // no trimming
}

TEST(ConfigFolders, SystemProfileFolderComesFromHome) {
  const char* saved = std::getenv("HOME");
  ::setenv("HOME", "/somewhere/else", 1);
  // The environment is read at each call. The shared object keeps no copy of it, so the new value
  // shows at once.
  EXPECT_EQ(system_known_folders().profile_folder(), fs::path("/somewhere/else"));
  ::unsetenv("HOME");
  // Without $HOME the password database still knows the folder.
  EXPECT_TRUE(system_known_folders().profile_folder().has_value());
  if (saved) ::setenv("HOME", saved, 1);
}

TEST(PruneCacheFolders, KeepsTheCurrentFolderFilesAndLinks) {
  TempDir dir;
  const fs::path root = dir.path() / "cache";
  // Each folder holds a file, so pruning has to delete recursively; removing only empty folders
  // would leave B and C in place.
  for (auto name : {"A", "B", "C"}) write_file(root / name / "drive.db", "x");
  write_file(root / "F", "file");
  write_file(dir.path() / "outside" / "keep.txt", "user data");
  // symlink_status describes the link and not its target, so pruning does not take this entry for
  // a folder and keep.txt survives.
  fs::create_directory_symlink(dir.path() / "outside", root / "link");

  prune_cache_folders(root / "A");

  EXPECT_TRUE(fs::exists(root / "A" / "drive.db"));
  EXPECT_TRUE(fs::exists(root / "F"));
  EXPECT_FALSE(fs::exists(root / "B"));
  EXPECT_FALSE(fs::exists(root / "C"));
  EXPECT_TRUE(fs::exists(dir.path() / "outside" / "keep.txt"));

  // The final "/" leaves the path without a filename, so its parent, root / "A", is taken as the
  // current folder before the cache root is derived from it.
  prune_cache_folders(root / "A" / "");  // the same folder, written with a final "/"
  EXPECT_TRUE(fs::exists(root / "A" / "drive.db"));

  prune_cache_folders(dir.path() / "missing" / "A");  // no cache root: nothing happens
  prune_cache_folders("A");                           // no parent: nothing happens
}

}  // namespace
}  // namespace drive_core
