/*
 * Checks the status object through its snapshots, with a hand-set clock where the sync time
 * matters, then the two text functions at the limits between their units. The last test runs
 * setters and snapshots on two threads at once.
 */
#include "agent/drive-core/src/sync/sync_status.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace drive_core {
namespace {

TEST(SyncStatus, NewStatus) {
  SyncStatus status;
  // Before any setter runs the phase is an empty string, not "idle".
  EXPECT_EQ(status.snapshot(), StatusSnapshot{});
  EXPECT_EQ(status.snapshot().last_sync_text(), "Ainda não sincronizado");
}

TEST(SyncStatus, SetterSequences) {
  std::int64_t now = 1000;
  // The clock reads now by reference, so assigning to it later moves the time.
  SyncStatus status([&] { return now; });

  status.set_progress("Baixando 3 de 10", 3, 10);
  status.set_error("falhou");
  // The counters from the progress call survive the error; mark_synced below clears them.
  EXPECT_EQ(status.snapshot(), (StatusSnapshot{"error", "falhou", 3, 10, std::nullopt}));

  status.mark_synced();
  EXPECT_EQ(status.snapshot(), (StatusSnapshot{"idle", "", 0, 0, 1000}));

  now = 2000;
  status.set_error("de novo");
  EXPECT_EQ(status.snapshot().last_sync, 1000);  // only mark_synced moves it

  status.set_progress("x", 4, 9);
  status.set_syncing("Sincronizando");
  // set_syncing zeroes the 4 of 9 left by the previous step but keeps the last sync time.
  EXPECT_EQ(status.snapshot(), (StatusSnapshot{"syncing", "Sincronizando", 0, 0, 1000}));
}

TEST(SyncStatus, LastSyncText) {
  // Ages in seconds, taken on both sides of the limits at 60, 3600 and 86400; -5 stands for a
  // clock that was set back.
  const std::vector<std::pair<std::int64_t, std::string>> cases = {
      {-5, "Sincronizado agora"},        {0, "Sincronizado agora"},
      {59, "Sincronizado agora"},        {60, "Sincronizado há 1 min"},
      {3599, "Sincronizado há 59 min"},  {3600, "Sincronizado há 1 h"},
      {86399, "Sincronizado há 23 h"},   {86400, "Sincronizado há 1 dias"},
      {200000, "Sincronizado há 2 dias"},
  };
  for (const auto& [age, text] : cases) {
    StatusSnapshot s{.last_sync = 1'700'000'000};
    EXPECT_EQ(s.last_sync_text(1'700'000'000 + age), text) << age;
  }
}

TEST(SyncStatus, OfflineUsageText) {
  const std::vector<std::pair<std::uint64_t, std::string>> cases = {
      {0, "Nada offline ainda"},
      {1, "1 B offline"},
      {1023, "1023 B offline"},
      {1024, "1.0 KB offline"},
      {1280, "1.2 KB offline"},
      {1536, "1.5 KB offline"},
      {1792, "1.8 KB offline"},
      {1048575, "1024.0 KB offline"},
      {1048576, "1.0 MB offline"},
      {1073741824, "1.0 GB offline"},
      {5497558138880, "5120.0 GB offline"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(offline_usage_text(bytes), text) << bytes;
}

TEST(SyncStatus, SnapshotsDuringConcurrentSetters) {
  SyncStatus status;
  std::atomic<bool> done_flag{false};
  std::thread writer([&] {
    for (std::uint64_t i = 0; !done_flag; ++i) {
      status.set_progress("p", i, i + 1);
      status.set_error("e");
      status.mark_synced();
    }
  });
  for (int i = 0; i < 20000; ++i) {
    auto s = status.snapshot();
    // Only whole phase names may appear, since a string is copied under its lock. The empty one is
    // allowed because the first snapshots can come before the writer's first call. Counters are
    // not compared, as a snapshot may fall between two steps of a setter.
    EXPECT_TRUE(s.phase == "syncing" || s.phase == "error" || s.phase == "idle" || s.phase.empty());
  }
  // The writer loops until this flag is set, so it must come before the join.
  done_flag = true;
  writer.join();
}

}  // namespace
}  // namespace drive_core
