/*
 * Runs the engine's change-sync loop on virtual time against a scripted local service, checking
 * its delays, status, stored cursor and pinned folders. The fixture gives the engine a sleeper
 * that records a sleep before waiting on the virtual clock. The loop sleeps only at the end of a
 * cycle, so n recorded sleeps mean that n cycles have done their work. A test scripts the service,
 * starts the loop, waits for a number of sleeps and reads the state while the loop is suspended,
 * then lets the coroutine finish before the fixture goes away. Cursor and removal rules are
 * checked on sync_changes directly, without the loop.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "agent/drive-core/src/api/errors.h"
#include "agent/drive-core/src/sync/engine_test_support.h"
#include "base/log.h"
#include "base/tempo_virtual.h"

namespace drive_core::testing {
namespace {

using lexoria::teste::drive_ok;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

// Virtual time that also remembers every sleep asked for, in seconds.
class RecordingSleeper : public base::Dormidor {
 public:
  explicit RecordingSleeper(base::TempoVirtual& time) : time_(time) {}
  // The sleep is recorded before the wait, so a test sees it as soon as the cycle is over. The
  // inner block drops the lock before the co_await; held across the suspension, it would block
  // sleeps() for as long as the loop slept.
  base::Tarefa<void> dormir(base::Duracao d) override {
    {
      std::lock_guard lock(mutex_);
      sleeps_.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
      started_at_.push_back(time_.decorrido());
    }
    co_await time_.dormir(d);
  }
  std::vector<long> sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }
  // Needs at least one recorded sleep, because back() on an empty vector is undefined. Tests call
  // it after run_until_sleeps.
  base::Duracao last_started_at() const {
    std::lock_guard lock(mutex_);
    return started_at_.back();
  }

 private:
  base::TempoVirtual& time_;
  mutable std::mutex mutex_;
  std::vector<long> sleeps_;
  std::vector<base::Duracao> started_at_;
};

RespostaLocal changes_page(std::vector<DriveNode> nodes, std::optional<std::string> cursor,
                           bool has_more) {
  auto list = nlohmann::ordered_json::array();
  for (const auto& n : nodes) list.push_back(nlohmann::ordered_json::parse(drive_node_to_json(n)));
  nlohmann::ordered_json data{{"nodes", list}};
  // A missing cursor goes out as an explicit JSON null, not as an empty string, so the engine can
  // tell "no cursor" from a cursor value.
  data["cursor"] = cursor ? nlohmann::ordered_json(*cursor) : nlohmann::ordered_json(nullptr);
  data["has_more"] = has_more;
  return RespostaLocal::json(drive_ok(data));
}

class SyncLoopTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    EngineOptions options;
    // The loop takes its delays from this sleeper, so the engine under test has to be made with
    // these options; otherwise no sleep would be recorded and run_until_sleeps could not succeed.
    options.sleeper = &sleeper_;
    make_engine(options);
  }

  void script_changes(std::function<RespostaLocal(const PedidoRecebido&)> handler) {
    service_->rota("GET", drive_->pattern("changes"), std::move(handler));
  }

  // Starts the loop on a copy of the engine, on the test's own context.
  void start_loop() {
    boost::asio::co_spawn(io_, engine().run_sync_loop(),
                          [this](std::exception_ptr) { finished_ = true; });
  }
  // Runs the loop in virtual time until `n` sleeps have begun.
  void run_until_sleeps(std::size_t n) {
    // A loop that ends early also stops the wait; the check below then reports the missing sleeps.
    // An ASSERT here leaves only this helper, so the calling test still goes on.
    ASSERT_TRUE(run_until([&] { return sleeper_.sleeps().size() >= n || finished_; }));
    ASSERT_GE(sleeper_.sleeps().size(), n);
  }
  void run_until_finished() { ASSERT_TRUE(run_until([&] { return finished_.load(); })); }
  // The virtual clock can report "nothing can move" in the instant between a
  // blocking call handing back its result and that result being queued; the
  // loop never sleeps while it works, so asking again is safe.
  bool run_until(const std::function<bool()>& ready) {
    // At most 1000 tries with a real millisecond between them, so a condition that never comes
    // true fails the test after about a second of pauses.
    for (int attempt = 0; attempt < 1000; ++attempt) {
      if (time_.rodar_ate(io_, ready)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

  std::vector<std::string> cursors_sent() {
    std::vector<std::string> out;
    for (const auto& r : requests("GET", "changes")) {
      // Keeps the whole query string, such as "limit=500&cursor=a", so the tests also notice a
      // cursor parameter that should be absent. For a target without "?", npos + 1 wraps to 0 and
      // the full target is kept.
      out.push_back(r.alvo.substr(r.alvo.find('?') + 1));
    }
    return out;
  }

  base::TempoVirtual time_;
  // Holds a reference to time_, so it must stay declared after it.
  RecordingSleeper sleeper_{time_};
  boost::asio::io_context io_;
  std::atomic<bool> finished_{false};
};

TEST_F(SyncLoopTest, BacksOffAfterFailedCyclesAndResetsAfterAGoodOne) {
  base::CapturaLog log;
  std::atomic<int> calls{0};
  // Fails cycles 1-3 and 5.
  script_changes([&](const PedidoRecebido&) {
    const int n = ++calls;
    if (n <= 3 || n == 5) return RespostaLocal::texto("down", 503);
    return changes_page({}, "c1", false);
  });
  start_loop();
  run_until_sleeps(5);
  // Streaks 1, 2 and 3 give 5 s times 2, 4 and 8. The good fourth cycle waits the normal 30 s and
  // clears the streak, so the failure in cycle 5 starts again at 10 s instead of going on to 80 s.
  EXPECT_THAT(sleeper_.sleeps(), ElementsAre(10, 20, 40, 30, 10));
  EXPECT_TRUE(log.contem("sync error streak=3, retrying in 40s"));
  EXPECT_TRUE(log.contem("sync changes failed: API returned invalid JSON (503 Service Unavailable): down"));
  engine().stop();
  run_until_finished();
}

TEST_F(SyncLoopTest, BackOffReachesItsCap) {
  script_changes([](const PedidoRecebido&) { return RespostaLocal::texto("down", 503); });
  start_loop();
  run_until_sleeps(7);
  // Streak 4 gives 5 * 16 = 80 s, and streak 5 gives 5 * 32 = 160 s, cut to 120 s. The exponent
  // stops at 5, so a longer streak keeps the same delay and cannot overflow the shift.
  EXPECT_THAT(sleeper_.sleeps(), ElementsAre(10, 20, 40, 80, 120, 120, 120));
  EXPECT_FALSE(engine().is_online());
  EXPECT_EQ(engine().status_snapshot().phase, "error");

  // Stopped during a back-off: the loop ends when that sleep is over, and
  // asks nothing more.
  const auto requests_before = requests("GET", "changes").size();
  const auto sleep_began = sleeper_.last_started_at();
  engine().stop();
  run_until_finished();
  EXPECT_EQ(time_.decorrido() - sleep_began, 120s);
  EXPECT_EQ(requests("GET", "changes").size(), requests_before);
}

TEST_F(SyncLoopTest, AGoodCycleMarksSyncedAndOnline) {
  drive_->put_file("new.txt", "x");
  go_offline();
  start_loop();
  run_until_sleeps(1);
  EXPECT_THAT(sleeper_.sleeps(), ElementsAre(30));
  EXPECT_TRUE(engine().is_online());
  const auto status = engine().status_snapshot();
  // Nothing is pinned, so the pin pass has no folder to report on and the idle state set after the
  // change pass remains.
  EXPECT_EQ(status.phase, "idle");
  EXPECT_TRUE(status.last_sync.has_value());
  EXPECT_TRUE(store().node_by_path("new.txt").value().has_value());
  EXPECT_EQ(store().get_cursor().value(), drive_->current_cursor());
  engine().stop();
  run_until_finished();
  // Only "limit" while nothing is stored.
  EXPECT_THAT(cursors_sent(), ElementsAre("limit=500"));
}

TEST_F(SyncLoopTest, RevocationEndsTheLoopAfterItsSleep) {
  drive_->revoke();
  start_loop();
  run_until_finished();
  // Revocation is looked at only at the top of the loop, so the failed pass still sleeps its first
  // back-off of 10 s. The loop then ends before a second request.
  EXPECT_THAT(sleeper_.sleeps(), ElementsAre(10));
  EXPECT_TRUE(engine().is_revoked());
  EXPECT_FALSE(engine().is_online());
  EXPECT_EQ(engine().status_snapshot().detail, "device token revoked — pair this computer again");
  EXPECT_EQ(requests("GET", "changes").size(), 1u);
}

TEST_F(SyncLoopTest, AStoppedEngineNeverStartsACycle) {
  // The stop flag is tested before any work in a cycle, so a loop started afterwards returns
  // without a request or a sleep.
  engine().stop();
  start_loop();
  run_until_finished();
  EXPECT_THAT(sleeper_.sleeps(), IsEmpty());
  EXPECT_EQ(drive_request_count(), 0u);
}

TEST_F(SyncLoopTest, CursorRules) {
  struct Case {
    std::string name;
    std::optional<std::string> stored;
    // Replies for successive pages: cursor, has_more.
    std::vector<std::pair<std::optional<std::string>, bool>> replies;
    std::vector<std::string> queries;
    std::optional<std::string> stored_after;
    std::string error;  // empty: success
  };
  // A cursor is saved only when a reply carries one, and an unchanged cursor is accepted only on
  // the last page; with more pages to come it would ask for the same page again. In the third case
  // the null cursor is not saved, yet it replaces the one in use, so the second request carries
  // the limit alone.
  const Case cases[] = {
      {"same cursor at the end is stored", "c5", {{"c5", false}}, {"limit=500&cursor=c5"}, "c5", ""},
      {"same cursor with more is refused", "c5", {{"c5", true}}, {"limit=500&cursor=c5"}, "c5",
       "changes cursor did not advance"},
      {"no cursor with more asks without one", "c5", {{std::nullopt, true}, {"c9", false}},
       {"limit=500&cursor=c5", "limit=500"}, "c9", ""},
      {"no cursor at the end keeps the stored one", "c5", {{std::nullopt, false}},
       {"limit=500&cursor=c5"}, "c5", ""},
      {"pages advance the stored cursor", std::nullopt, {{"a", true}, {"b", true}, {"c", false}},
       {"limit=500", "limit=500&cursor=a", "limit=500&cursor=b"}, "c", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The framework has already run SetUp once for this test, so that state is torn down first;
    // each case then starts with its own store and request list.
    TearDown();
    SetUp();
    if (c.stored) ASSERT_TRUE(store().set_cursor(*c.stored));
    auto replies = std::make_shared<std::vector<std::pair<std::optional<std::string>, bool>>>(c.replies);
    auto next = std::make_shared<std::atomic<std::size_t>>(0);
    script_changes([replies, next](const PedidoRecebido&) {
      // The index stops at the last reply, so an unexpected extra request repeats that reply
      // instead of making at() throw, and the query check below reports it.
      const auto& [cursor, more] = replies->at(std::min(next->fetch_add(1), replies->size() - 1));
      return changes_page({file_node("changed")}, cursor, more);
    });
    auto pass = run(engine().sync_changes());
    EXPECT_EQ(pass ? "" : pass.error().mensagem(), c.error);
    EXPECT_THAT(cursors_sent(), ElementsAreArray(c.queries));
    EXPECT_EQ(store().get_cursor().value(), c.stored_after);
    // The page's nodes are written even when its cursor is refused.
    EXPECT_TRUE(store().node_by_path("changed").value().has_value());
  }
}

TEST_F(SyncLoopTest, ABacklogBeyondAHundredPagesResumesNextCycle) {
  base::CapturaLog log;
  constexpr int kPages = 250;
  script_changes([](const PedidoRecebido& r) {
    // A request without a cursor counts as c0. The page at position n holds node f<n> and points
    // to c<n+1>; the last one, at 249, returns c250 with has_more false.
    const int at = std::stoi(r.valor_consulta("cursor").value_or("c0").substr(1));
    return changes_page({file_node(fmt::format("f{}", at))}, fmt::format("c{}", at + 1),
                        at + 1 < kPages);
  });
  start_loop();
  run_until_sleeps(1);
  // One pass reads at most 100 pages, here f0 to f99, and saves the cursor after each. The pass
  // ends as an error, but its progress is kept and the next cycle asks from c100.
  EXPECT_EQ(store().get_cursor().value(), "c100");
  EXPECT_FALSE(engine().is_online());
  EXPECT_EQ(engine().status_snapshot().detail, "changes feed exceeded 100 pages");
  run_until_sleeps(3);
  // The second cycle stops at c200, again as a failure, so the delay doubles. The third reads the
  // remaining 50 pages and goes back to the normal 30 s.
  EXPECT_THAT(sleeper_.sleeps(), ElementsAre(10, 20, 30));
  EXPECT_EQ(store().get_cursor().value(), "c250");
  EXPECT_TRUE(engine().is_online());
  EXPECT_TRUE(store().node_by_path("f249").value().has_value());
  engine().stop();
  run_until_finished();
}

TEST_F(SyncLoopTest, AChangePassNeverRemovesNodes) {
  drive_->put_file("f", "x");
  ASSERT_TRUE(run(engine().sync_changes()));
  // The change pass only writes the nodes it receives, so a removed file stays in the store
  // however often the pass runs. Listing its folder is what drops the row.
  drive_->remove("f");
  ASSERT_TRUE(run(engine().sync_changes()));
  ASSERT_TRUE(run(engine().sync_changes()));
  EXPECT_TRUE(store().node_by_path("f").value().has_value());
  ASSERT_TRUE(run(engine().refresh_folder("")));
  EXPECT_FALSE(store().node_by_path("f").value().has_value());
}

TEST_F(SyncLoopTest, TwoPinsTheFirstFailing) {
  base::CapturaLog log;
  drive_->put_folder("A");
  drive_->put_file("A/bad", "x");
  drive_->put_folder("B");
  drive_->put_file("B/good", "y");
  ASSERT_TRUE(store().pin("A"));
  ASSERT_TRUE(store().pin("B"));
  // Older pin first: age A's row.
  exec_sql("UPDATE pinned_paths SET pinned_at = '2000-01-01' WHERE path = 'A'");
  const auto bad_id = drive_->item("A/bad")->entity_id.value();
  service_->rota("GET", drive_->pattern("files/{id}/content"), [this, bad_id](const PedidoRecebido& r) {
    if (r.parametro("id") == bad_id) return RespostaLocal::texto("no", 403);
    return RespostaLocal::texto(drive_->item("B/good")->content);
  });
  start_loop();
  run_until_sleeps(1);
  // One failing pin makes the whole cycle count as failed, even though the loop goes on to the
  // next pin.
  EXPECT_THAT(sleeper_.sleeps(), ElementsAre(10));
  EXPECT_TRUE(log.contem(
      "pinned sync failed for A: 1 arquivo(s) não ficaram offline: A/bad: download failed: 403 Forbidden"));
  EXPECT_TRUE(log.contem("sync error streak=1, retrying in 10s"));
  // The second pin ran after the first failed and its success shows last.
  EXPECT_TRUE(store().is_cached("B/good"));
  // The good copy of B marks the status as synced after A had set it to an error, so the phase
  // alone does not show that the cycle failed.
  EXPECT_EQ(engine().status_snapshot().phase, "idle");
  EXPECT_FALSE(engine().is_revoked());
  engine().stop();
  run_until_finished();
}

TEST_F(SyncLoopTest, APinIsDroppedOnlyWhenItsFolderIsMissingTwoCyclesRunning) {
  base::CapturaLog log;
  drive_->put_folder("Kept");
  drive_->put_folder("Blip");
  // Gone is pinned but never created on the service, so it is missing in both cycles.
  ASSERT_TRUE(store().pin("Gone"));
  ASSERT_TRUE(store().pin("Kept"));
  ASSERT_TRUE(store().pin("Blip"));
  cache_copy("Gone/offline.pdf", "keep me");
  // Blip, the oldest pin and so the first listing, answers 404 once (a
  // proxy's error page), then lists again.
  exec_sql("UPDATE pinned_paths SET pinned_at = '2000-01-01' WHERE path = 'Blip'");
  fail_route("GET", "tree", FalhaRota{.status = 404, .corpo = "<html>", .vezes = 1});
  const auto pins = [&] {
    auto p = run(engine().list_pinned()).value();
    std::sort(p.begin(), p.end());
    return p;
  };
  start_loop();
  run_until_sleeps(1);
  // Both misses are the first for their pin, so they are only remembered; pins and cached copies
  // stay.
  EXPECT_THAT(pins(), ElementsAre("Blip", "Gone", "Kept"));
  EXPECT_TRUE(store().is_cached("Gone/offline.pdf"));
  EXPECT_TRUE(log.contem("pinned folder Gone was not found"));
  EXPECT_TRUE(log.contem("pinned folder Blip was not found"));

  run_until_sleeps(2);
  // Gone missed twice running and was unpinned, which also removed its cached copy. Blip was
  // listed this time, which clears its earlier miss, so a later one would count as the first
  // again.
  EXPECT_THAT(pins(), ElementsAre("Blip", "Kept"));
  EXPECT_FALSE(store().is_cached("Gone/offline.pdf"));
  const auto drops = log.eventos("drive_core::sync");
  EXPECT_TRUE(std::any_of(drops.begin(), drops.end(), [](const base::EventoLog& e) {
    return e.nivel == base::NivelLog::aviso &&
           e.mensagem == "dropping pin of Gone: the folder no longer exists";
  }));
  // A missing folder is not a failure: neither the first miss nor the drop starts a back-off.
  EXPECT_THAT(sleeper_.sleeps(), ElementsAre(30, 30));
  EXPECT_EQ(engine().status_snapshot().phase, "idle");
  engine().stop();
  run_until_finished();
}

}  // namespace
}  // namespace drive_core::testing
