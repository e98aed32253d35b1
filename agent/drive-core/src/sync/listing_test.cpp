#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/drive-core/src/api/errors.h"
#include "agent/drive-core/src/sync/engine_test_support.h"
#include "base/log.h"

namespace drive_core::testing {
namespace {

using lexoria::teste::drive_ok;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Goes through the same JSON text that the cache stores, so scripted nodes have the shape of real
// rows.
nlohmann::ordered_json node_json(const DriveNode& n) {
  return nlohmann::ordered_json::parse(drive_node_to_json(n));
}

// The path and page number are fixed whatever was asked. That does no harm, because
// `refresh_folder` keeps its own page count and takes just the nodes and `has_more` from a reply.
RespostaLocal tree_page(std::vector<DriveNode> nodes, bool has_more) {
  auto list = nlohmann::ordered_json::array();
  for (const auto& n : nodes) list.push_back(node_json(n));
  return RespostaLocal::json(drive_ok({{"path", ""},
                                       {"nodes", list},
                                       {"page", 1},
                                       {"per_page", 500},
                                       {"total", nodes.size()},
                                       {"has_more", has_more}}));
}

class ListingTest : public EngineTest {
 protected:
  void script_tree(std::function<RespostaLocal(const PedidoRecebido&)> handler) {
    service_->rota("GET", drive_->pattern("tree"), std::move(handler));
  }
  std::vector<std::string> cached_paths(std::string folder) {
    return paths_of(run(engine().cached_children(folder)).value());
  }
};

TEST_F(ListingTest, FollowsPagesInOrderAndWritesEveryNode) {
  drive_->put_folder("A");
  // 1200 files at 500 a page make three pages of 500, 500 and 200. The four-digit padding makes
  // name order equal number order, so index 500 is the first node of the second page.
  for (int i = 0; i < 1200; ++i) drive_->put_file(fmt::format("A/f{:04}", i), "x");
  auto nodes = run(engine().refresh_folder("A"));
  ASSERT_TRUE(nodes) << nodes.error().mensagem();
  ASSERT_EQ(nodes->size(), 1200u);
  EXPECT_EQ((*nodes)[0].path, "A/f0000");
  EXPECT_EQ((*nodes)[500].path, "A/f0500");
  EXPECT_EQ((*nodes)[1199].path, "A/f1199");

  const auto sent = requests("GET", "tree");
  ASSERT_EQ(sent.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    // Compares the whole query, so an extra or reordered parameter fails as well.
    EXPECT_EQ(sent[i].alvo.substr(sent[i].alvo.find('?')),
              fmt::format("?path=A&page={}&per_page=500", i + 1));
  }
  EXPECT_EQ(cached_paths("A").size(), 1200u);
}

TEST_F(ListingTest, AListingThatNeverEndsIsGivenUp) {
  EngineOptions options;
  options.max_tree_pages = 5;
  make_engine(options);
  script_tree([](const PedidoRecebido& r) {
    // Each page brings a node of its own and promises more, so the page limit is what ends the
    // loop.
    const auto page = r.valor_consulta("page").value_or("?");
    return tree_page({file_node("A/p" + page)}, true);
  });
  auto nodes = run(engine().refresh_folder("A"));
  ASSERT_FALSE(nodes);
  EXPECT_EQ(nodes.error().mensagem(), "tree listing of A exceeded 5 pages");
  EXPECT_EQ(requests("GET", "tree").size(), 5u);
  // The run above uses a smaller limit, so the constant is checked by itself.
  EXPECT_EQ(kMaxTreePages, 1000u);
}

TEST_F(ListingTest, TheRootIsAskedForWithAnEmptyPath) {
  drive_->put_file("top.txt", "x");
  ASSERT_TRUE(run(engine().refresh_folder("")));
  const auto sent = requests("GET", "tree");
  ASSERT_EQ(sent.size(), 1u);
  // The root still sends the `path` parameter, with nothing after the equals sign.
  EXPECT_THAT(sent[0].alvo, HasSubstr("?path=&page=1&per_page=500"));
  EXPECT_THAT(cached_paths(""), ElementsAre("top.txt"));
}

TEST_F(ListingTest, PrunesVanishedChildrenWithTheirSubtreeAndCopiesOnly) {
  // The service knows "keep" alone; everything cached below is either gone from it or, like the
  // grandchild, unknown to it.
  drive_->put_folder("keep");
  cache_node(folder_node("gone"));
  cache_node(folder_node("gone/sub"));
  cache_node(file_node("gone/sub/f"));
  // Only "gone" is a direct child of the root, so the nested nodes and this copy can disappear
  // only through the removal of its whole subtree.
  cache_copy("gone/sub/f", "old");
  cache_node(folder_node("keep"));
  cache_node(file_node("keep/stale-grandchild"));
  cache_node(file_node("gonefile"));

  auto nodes = run(engine().refresh_folder(""));
  ASSERT_TRUE(nodes) << nodes.error().mensagem();
  EXPECT_THAT(paths_of(*nodes), ElementsAre("keep"));
  EXPECT_THAT(cached_paths(""), ElementsAre("keep"));
  EXPECT_THAT(cached_paths("gone/sub"), IsEmpty());
  EXPECT_FALSE(store().is_cached("gone/sub/f"));
  // Only the listed folder's own children are judged.
  EXPECT_THAT(cached_paths("keep"), ElementsAre("keep/stale-grandchild"));

  // An empty listing prunes every cached child.
  drive_->remove("keep");
  EXPECT_THAT(run(engine().refresh_folder("")).value(), IsEmpty());
  EXPECT_THAT(cached_paths(""), IsEmpty());
}

TEST_F(ListingTest, AFailedLaterPageKeepsEarlierNodesAndPrunesNothing) {
  // No page lists this node, so it would be deleted if pruning ran after the failure.
  cache_node(file_node("old"));
  script_tree([](const PedidoRecebido& r) {
    if (r.valor_consulta("page") == "1") return tree_page({file_node("new")}, true);
    return RespostaLocal::texto("boom", 500);
  });
  // The second round starts offline to show that a failed `refresh_folder` leaves the flag as it
  // found it; turning it off is left to `list_folder`.
  for (bool online : {true, false}) {
    if (!online) go_offline();
    auto nodes = run(engine().refresh_folder(""));
    ASSERT_FALSE(nodes);
    EXPECT_EQ(nodes.error().mensagem(), "API returned invalid JSON (500 Internal Server Error): boom");
    EXPECT_THAT(cached_paths(""), ElementsAre("new", "old"));
    EXPECT_EQ(engine().is_online(), online);
  }
}

TEST_F(ListingTest, SkipsNodesThatAreNotDirectChildren) {
  base::CapturaLog log;
  script_tree([](const PedidoRecebido&) {
    // Of the eight nodes one is a direct child. The others lie in another folder, lie too deep,
    // name the folder itself, or have a path that is refused.
    return tree_page({file_node("A/ok"), file_node("B/elsewhere"), file_node("A/x/deeper"),
                      file_node("A/../escape"), file_node("A/./dot"), file_node("A"),
                      file_node("A\\back"), file_node("/A/abs")},
                     false);
  });
  // The trailing slash is accepted and selects the same children as "A"; the log shows the path as
  // it was given.
  auto nodes = run(engine().refresh_folder("A/"));
  ASSERT_TRUE(nodes) << nodes.error().mensagem();
  EXPECT_THAT(paths_of(*nodes), ElementsAre("A/ok"));
  EXPECT_THAT(cached_paths("A"), ElementsAre("A/ok"));
  EXPECT_THAT(cached_paths("B"), IsEmpty());
  // One warning for each of the seven skipped nodes. Nothing was cached beforehand, so no pruning
  // notice adds to the count.
  EXPECT_EQ(log.eventos("drive_core::sync").size(), 7u);
  EXPECT_TRUE(log.contem("skipping node B/elsewhere listed in folder A/"));
}

TEST_F(ListingTest, RefusesAnInvalidFolderPathWithoutARequest) {
  for (const char* bad : {"/A", "A/../B", "A//B", "..", "A\\B"}) {
    EXPECT_FALSE(run(engine().list_folder(bad))) << bad;
  }
  EXPECT_EQ(drive_request_count(), 0u);
  // Still online, so the refusal came before the fallback that would have marked the service as
  // gone.
  EXPECT_TRUE(engine().is_online());
}

struct FallbackCase {
  std::string name;
  bool start_online;
  // How the service behaves during the call: it answers, refuses connections, or rejects the
  // token.
  enum { ok, down, revoked } service;
  // Whether "c1" and "c2" are put in the cache before the call.
  bool cached;
  // Expected: nodes returned (else an error), online after, revoked after,
  // status detail prefix.
  std::vector<std::string> nodes;
  bool online_after;
  bool revoked_after;
  std::string detail;
};

TEST_F(ListingTest, ListFolderFallsBackToTheCache) {
  // A detail of "before" means that the listing left the status untouched. Two cases have nothing
  // cached and no nodes: the one that starts offline succeeds with an empty list, the one whose
  // service is down ends in an error.
  const FallbackCase cases[] = {
      {"offline answers from the cache alone", false, FallbackCase::ok, true, {"c1", "c2"},
       false, false, "before"},
      {"offline with nothing cached", false, FallbackCase::ok, false, {}, false, false, "before"},
      {"online and the service answers", true, FallbackCase::ok, true, {"live"}, true, false,
       "before"},
      {"service down, two cached children", true, FallbackCase::down, true, {"c1", "c2"}, false,
       false, "Drive sem conexão: "},
      {"service down, nothing cached", true, FallbackCase::down, false, {}, false, false,
       "Drive sem conexão: "},
      {"401 marks the engine revoked", true, FallbackCase::revoked, true, {"c1", "c2"}, false,
       true, "Drive sem conexão: device token revoked — pair this computer again"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own service, cache and flags. The framework's own set-up and tear-down
    // still frame the loop as a whole.
    TearDown();
    SetUp();
    // On the service but not in the cache, so the names returned tell which of the two answered.
    drive_->put_file("live", "x");
    if (c.cached) {
      cache_node(file_node("c1"));
      cache_node(file_node("c2"));
    }
    // Has to come before the status is set and the service is stopped: it makes a listing fail on
    // a reply from the running service, and it writes the status itself.
    if (!c.start_online) go_offline();
    engine().status().set_syncing("before");
    if (c.service == FallbackCase::down) stop_service();
    if (c.service == FallbackCase::revoked) drive_->revoke();
    // The count is compared only for cases that start offline, and none of those stops the
    // service, so 0 merely fills the place.
    const std::size_t requests_before = c.service == FallbackCase::down ? 0 : drive_request_count();

    auto got = run(engine().list_folder(""));
    // An empty expected list stands for an error only when the service is down; otherwise it means
    // a successful, empty answer.
    const bool expect_error = c.nodes.empty() && c.service == FallbackCase::down;
    if (expect_error) {
      ASSERT_FALSE(got);
    } else {
      ASSERT_TRUE(got) << got.error().mensagem();
      EXPECT_EQ(paths_of(*got), c.nodes);
    }
    EXPECT_EQ(engine().is_online(), c.online_after);
    EXPECT_EQ(engine().is_revoked(), c.revoked_after);
    EXPECT_THAT(engine().status_snapshot().detail, ::testing::StartsWith(c.detail));
    if (!c.start_online) {
      EXPECT_EQ(drive_request_count(), requests_before);
    }
  }
}

TEST_F(ListingTest, ASuccessfulRefreshBringsTheEngineBackOnline) {
  drive_->put_file("f", "x");
  // Fails a single request, so the service is well again for the refresh further down.
  fail_route("GET", "tree", FalhaRota{.status = 503, .corpo = "{}", .vezes = 1});
  // Nothing is cached yet, so the fallback has no nodes to offer and the refresh error comes back.
  ASSERT_FALSE(run(engine().list_folder("")));
  EXPECT_FALSE(engine().is_online());
  // Offline: the listing does not ask the service.
  const auto before = requests("GET", "tree").size();
  // The same empty cache now counts as success, because an offline listing has no failed refresh
  // to report.
  EXPECT_TRUE(run(engine().list_folder("")));
  EXPECT_EQ(requests("GET", "tree").size(), before);

  ASSERT_TRUE(run(engine().refresh_folder("")));
  EXPECT_TRUE(engine().is_online());
  EXPECT_THAT(paths_of(run(engine().list_folder("")).value()), ElementsAre("f"));
  // Two more requests: the explicit refresh, and the listing after it, which asks the service
  // again now that the engine is online.
  EXPECT_EQ(requests("GET", "tree").size(), before + 2);
}

}  // namespace
}  // namespace drive_core::testing
