// Listing, the sync loop, offline copies and reads on one engine at once, on
// several threads: the shared state must hold up (run under ThreadSanitizer).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent/drive-core/src/sync/engine_test_support.h"

namespace drive_core::testing {
namespace {

using ::testing::IsEmpty;

// Every sleep lasts a millisecond, so the loop cycles as fast as it can.
class BriefSleeper : public base::Dormidor {
 public:
  base::Tarefa<void> dormir(base::Duracao) override {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                    std::chrono::milliseconds(1));
    // Waiting on the timer suspends the coroutine and frees its thread, so the loop's pauses let
    // the workers run in between.
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
};

class ConcurrencyTest : public EngineTest {
 protected:
  // The engine options hold a plain pointer to this sleeper, so it belongs to the fixture and not
  // to a block inside the test.
  BriefSleeper sleeper_;
};

TEST_F(ConcurrencyTest, ListingSyncLoopAndReadsAtOnce) {
  EngineOptions options;
  options.sleeper = &sleeper_;
  make_engine(options);
  drive_->put_folder("P");
  for (int i = 0; i < 20; ++i) drive_->put_file(fmt::format("P/f{}", i), fmt::format("c{}", i));
  for (int i = 0; i < 20; ++i) drive_->put_file(fmt::format("u{}", i), fmt::format("u{}", i));
  // Pinned before the loop starts, so its first cycle already has a folder to copy while the
  // workers read from it.
  ASSERT_TRUE(store().pin("P"));

  base::Runtime extra(4);
  auto loop = extra.iniciar(engine().run_sync_loop());

  std::vector<std::future<int>> workers;
  for (int w = 0; w < 4; ++w) {
    // The engine and the number are parameters, not captures: a coroutine keeps its parameters in
    // its own frame, while captures would die with this temporary lambda. The engine copy shares
    // its state with the others.
    workers.push_back(extra.iniciar([](DriveEngine engine, int w) -> base::Tarefa<int> {
      int failures = 0;
      for (int round = 0; round < 15; ++round) {
        if (!(co_await engine.list_folder(w % 2 ? "P" : ""))) ++failures;
        // In any one round the four workers open four different root files (round 14 gives u14 to
        // u17) but the same file of P, so both separate and colliding reads occur.
        auto file = co_await engine.open_for_read(fmt::format("u{}", (round + w) % 20));
        if (!file) ++failures;
        auto pinned = co_await engine.open_for_read(fmt::format("P/f{}", round % 20));
        if (!pinned) ++failures;
        (void)engine.status_snapshot();
        (void)co_await engine.is_read_only("P");
        if (round % 5 == 0) (void)co_await engine.sync_offline_folder("P");
      }
      co_return failures;
    }(engine(), w)));
  }
  for (auto& w : workers) EXPECT_EQ(w.get(), 0);
  engine().stop();
  // The loop sees the stop only at its head, so it may finish a cycle first; the bound turns a
  // hung loop into a failure.
  ASSERT_EQ(loop.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_TRUE(engine().is_online());
  // Rounds end at 14, so no worker opens P/f19: its cached copy comes from copying the folder, not
  // from a read.
  EXPECT_TRUE(store().is_cached("P/f19"));
  EXPECT_THAT(downloads_left(), IsEmpty());
}

}  // namespace
}  // namespace drive_core::testing
