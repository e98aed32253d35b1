/*
 * Exercises the engine against a fresh cache folder, checking what its copies share, how it
 * answers questions from the cache and how it treats temporary downloads. The fixture builds an
 * engine before each test body. Rows, pins and copies are put straight into the store, then looked
 * at through the engine's tasks, which `run` drives to completion. The start-up test lays out its
 * files first and then builds a second engine over the same folders.
 */
#include "agent/drive-core/src/sync/engine.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/drive-core/src/api/errors.h"
#include "agent/drive-core/src/sync/engine_test_support.h"

namespace drive_core::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

TEST_F(EngineTest, NewEngineAndItsCopiesShareFlagsAndStatus) {
  EXPECT_TRUE(engine().is_online());
  EXPECT_FALSE(engine().is_revoked());
  EXPECT_EQ(engine().status_snapshot(), StatusSnapshot{});
  EXPECT_EQ(engine().status_snapshot().last_sync_text(), "Ainda não sincronizado");

  // The writes go through the copy and are read back through the original, so a copy with flags or
  // a status of its own would fail here.
  DriveEngine copy = engine();
  copy.status().set_error("x");
  copy.note_error(to_error(AuthExpired{}));
  EXPECT_TRUE(engine().is_revoked());
  EXPECT_EQ(engine().status_snapshot().phase, "error");
  EXPECT_EQ(&copy.store(), &engine().store());
}

TEST_F(EngineTest, NoteErrorMarksRevokedOnlyForTheAuthExpiredKind) {
  // One engine sees all of these in turn, so a flag wrongly set by an earlier error would fail the
  // later checks too.
  const Erro others[] = {
      to_error(NotFound{}),
      to_error(EtagMismatch{"changed"}),
      Erro(std::string(AuthExpired::kText)),  // the text alone is not the kind
      Erro("timeout", TipoErro::tempo_esgotado),
  };
  for (const auto& e : others) {
    engine().note_error(e);
    EXPECT_FALSE(engine().is_revoked()) << e.mensagem();
  }
  // Context added on the way up keeps the kind.
  engine().note_error(to_error(AuthExpired{}).com_contexto("tree"));
  EXPECT_TRUE(engine().is_revoked());
  // The mark outlives a later error of another kind. Noting errors leaves the online flag alone;
  // `list_folder` clears that one itself.
  engine().note_error(to_error(NotFound{}));
  EXPECT_TRUE(engine().is_revoked());
  EXPECT_TRUE(engine().is_online());
}

TEST_F(EngineTest, StopChangesNothingElse) {
  // A progress entry makes the status differ from a new engine's, so a stop that reset it would
  // show.
  engine().status().set_progress("p", 1, 2);
  const auto before = engine().status_snapshot();
  engine().stop();
  EXPECT_TRUE(engine().is_online());
  EXPECT_FALSE(engine().is_revoked());
  EXPECT_EQ(engine().status_snapshot(), before);
}

TEST_F(EngineTest, IsReadOnlyReadsOnlyABooleanKey) {
  // Raw JSON text lets a row lack the key, hold it as a string, or not be an object at all.
  auto with_json = [&](std::string path, std::string json) {
    ASSERT_TRUE(store().upsert_node(path, json));
  };
  with_json("no-key", R"({"path":"no-key","name":"no-key","type":"file"})");
  with_json("yes", R"({"path":"yes","name":"yes","type":"file","read_only":true})");
  with_json("no", R"({"path":"no","name":"no","type":"file","read_only":false})");
  with_json("text", R"({"path":"text","name":"text","type":"file","read_only":"true"})");
  with_json("array", R"([1,2])");
  // "missing" has no row, and "text" holds the string "true", which must not count as the boolean.
  const std::pair<std::string, bool> cases[] = {
      {"missing", false}, {"no-key", false}, {"yes", true},
      {"no", false},      {"text", false},   {"array", false},
  };
  for (const auto& [path, expected] : cases) {
    EXPECT_EQ(run(engine().is_read_only(path)), expected) << path;
  }
}

TEST_F(EngineTest, IsReadOnlyIsFalseWhenTheStoreFails) {
  ASSERT_TRUE(store().upsert_node("bad", R"({"path":"bad","read_only":true})"));
  // The row has to read as true first, so that the false below can be put down to the failed read.
  EXPECT_TRUE(run(engine().is_read_only("bad")));
  damage_row("bad");
  EXPECT_FALSE(run(engine().is_read_only("bad")));
}

TEST_F(EngineTest, OfflineUsageTextMeasuresTheFilesFolder) {
  EXPECT_EQ(run(engine().offline_usage_text()).value(), "Nada offline ainda");
  // 1280 / 1024 is 1.25, shown as 1.2; the 512 bytes added below make 1792, or 1.75, shown as 1.8.
  // Both are ties that go to the even digit.
  cache_copy("a", std::string(1280, 'x'));
  EXPECT_EQ(run(engine().offline_usage_text()).value(), "1.2 KB offline");
  cache_copy("b", std::string(512, 'x'));
  EXPECT_EQ(run(engine().offline_usage_text()).value(), "1.8 KB offline");
}

TEST_F(EngineTest, PinsThroughTheEngine) {
  ASSERT_TRUE(store().pin("A"));
  ASSERT_TRUE(store().pin("B"));
  // Gives the pinned folder a copy on disk with its row, so that unpinning has something to
  // remove.
  cache_copy("A/f", "x");
  auto pins = run(engine().list_pinned()).value();
  std::sort(pins.begin(), pins.end());
  EXPECT_THAT(pins, ElementsAre("A", "B"));
  ASSERT_TRUE(run(engine().unpin_folder("A")));
  EXPECT_THAT(run(engine().list_pinned()).value(), ElementsAre("B"));
  EXPECT_FALSE(store().is_cached("A/f"));
}

TEST_F(EngineTest, CreationRemovesOnlyItsOwnDownloadsLeftByAnEarlierRun) {
  const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const auto before_start = fs::file_time_type::clock::now() - std::chrono::hours(1);
  struct Case {
    std::string name;
    bool old;
    bool removed;
  };
  // The leading digit is changed where a second valid name is needed, so that the cases do not
  // overwrite each other in the one folder.
  const Case cases[] = {
      {"lexoria-drive-" + uuid, true, true},
      // Written since this process started: another engine's, in use.
      {"lexoria-drive-" + std::string("1") + uuid.substr(1), false, false},
      // The WebDAV server's upload spools share the prefix.
      {"lexoria-drive-upload-" + uuid, true, false},
      {"lexoria-drive-0000", true, false},
      {"lexoria-drive-" + std::string("0F8FAD5B") + uuid.substr(8), true, false},
      {"other-file", true, false},
  };
  for (const auto& c : cases) {
    write_file(temp_dir() / c.name, "x");
    if (c.old) fs::last_write_time(temp_dir() / c.name, before_start);
  }
  fs::create_directories(temp_dir() / ("lexoria-drive-2" + uuid.substr(1)));
  // The clean-up happens while an engine is created, so the files must be in place, with their
  // times set, before this call.
  make_engine();
  for (const auto& c : cases) {
    EXPECT_EQ(fs::exists(temp_dir() / c.name), !c.removed) << c.name;
  }
  EXPECT_TRUE(fs::is_directory(temp_dir() / ("lexoria-drive-2" + uuid.substr(1))));
}

TEST_F(EngineTest, TemporaryDownloadNamesAreFreshUuidsAndFilesPrivate) {
  const auto a = engine().temp_download_path();
  const auto b = engine().temp_download_path();
  EXPECT_NE(a, b);
  EXPECT_EQ(a.parent_path(), temp_dir());
  // The fixed 4 and the [89ab] are the version and variant digits of a random UUID.
  EXPECT_THAT(a.filename().string(),
              MatchesRegex("lexoria-drive-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
                           "[0-9a-f]{12}"));

  ASSERT_TRUE(create_private_file(a));
  struct stat info {};
  ASSERT_EQ(::stat(a.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // Never opened over something already there, a planted link included.
  auto again = create_private_file(a);
  ASSERT_FALSE(again);
  EXPECT_THAT(again.error().mensagem(), ::testing::StartsWith("create download "));
  // The link dangles: creating a file through it would make "elsewhere" appear, so both the
  // refusal and the absent target are checked.
  fs::create_symlink(work_dir() / "elsewhere", b);
  EXPECT_FALSE(create_private_file(b));
  EXPECT_FALSE(fs::exists(work_dir() / "elsewhere"));
}

}  // namespace
}  // namespace drive_core::testing
