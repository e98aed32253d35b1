/*
 * Runs sync_offline_folder against a scripted Drive service and checks the requests made, the
 * progress shown at each one and what the local store holds afterwards. A test first describes the
 * tree with folder() and file(); the routes set up by the fixture then answer from those maps and
 * append to seen_, from which downloads() picks the content requests. A folder that was not
 * described answers 404, so a test describes its tree before it starts the copy.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <mutex>

#include "agent/drive-core/src/api/errors.h"
#include "agent/drive-core/src/sync/engine_test_support.h"
#include "base/log.h"

namespace drive_core::testing {
namespace {

using lexoria::teste::drive_fail;
using lexoria::teste::drive_ok;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// What the status showed when a request reached the service.
struct Seen {
  // Either "tree " and a folder path or "get " and an entity id.
  std::string request;
  std::string detail;
  std::uint64_t done;
  std::uint64_t total;
  bool operator==(const Seen&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so a failed ElementsAre prints readable
// fields instead of raw bytes.
void PrintTo(const Seen& s, std::ostream* os) {
  *os << "{" << s.request << " | " << s.detail << " | " << s.done << "/" << s.total << "}";
}

// A Drive scripted folder by folder, whose routes note the engine's status
// as each request arrives.
class OfflineCopyTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // The folders these tests copy, pinned as the callers' would be.
    for (auto pin : {"P", "L"}) ASSERT_TRUE(store().pin(pin));
    service_->rota("GET", drive_->pattern("tree"), [this](const PedidoRecebido& r) {
      const std::string path = r.valor_consulta("path").value_or("");
      // Has to come before the lock below: note() takes mutex_ itself, and a std::mutex cannot be
      // locked twice by one thread.
      note("tree " + path);
      std::lock_guard lock(mutex_);
      // Checked ahead of folders_, so a test can describe a folder and still make its listing
      // fail.
      if (failing_folders_.contains(path)) return RespostaLocal::texto("tree down", 500);
      auto it = folders_.find(path);
      if (it == folders_.end()) {
        return RespostaLocal::json(drive_fail("not found"), 404);
      }
      auto list = nlohmann::ordered_json::array();
      for (const auto& n : it->second) {
        list.push_back(nlohmann::ordered_json::parse(drive_node_to_json(n)));
      }
      // The whole folder goes out as a single page, with has_more false so that no second page is
      // asked for.
      return RespostaLocal::json(drive_ok({{"path", path},
                                           {"nodes", list},
                                           {"page", 1},
                                           {"per_page", 500},
                                           {"total", list.size()},
                                           {"has_more", false}}));
    });
    service_->rota("GET", drive_->pattern("files/{id}/content"), [this](const PedidoRecebido& r) {
      const std::string id = r.parametro("id").value_or("");
      note("get " + id);
      std::lock_guard lock(mutex_);
      // at() throws for an unknown id, so a file served by this route must have been made with
      // file().
      const auto& [status, body] = contents_.at(id);
      return RespostaLocal::texto(body, status);
    });
  }

  void folder(std::string path, std::vector<DriveNode> children) {
    std::lock_guard lock(mutex_);
    folders_[std::move(path)] = std::move(children);
  }
  // A file node whose entity id is its path.
  DriveNode file(std::string path, std::optional<std::string> etag, std::string body = "data",
                 int status = 200) {
    DriveNode n = file_node(path, std::move(etag));
    // Makes the id seen by the content route the same string as the path, so downloads() can be
    // compared with paths directly.
    n.entity_id = path;
    std::lock_guard lock(mutex_);
    // A second call for the same path replaces the body and status served.
    contents_[path] = {status, std::move(body)};
    return n;
  }
  void fail_listing(std::string path) {
    std::lock_guard lock(mutex_);
    failing_folders_.insert(std::move(path));
  }
  // Returns a copy made under the lock, so the caller can go through it while requests still
  // arrive.
  std::vector<Seen> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  // Lists requests, not successes: a download answered with 403 appears here too. Dropping four
  // characters turns "get P/a.pdf" into "P/a.pdf".
  std::vector<std::string> downloads() {
    std::vector<std::string> out;
    for (const auto& s : seen()) {
      if (s.request.starts_with("get ")) out.push_back(s.request.substr(4));
    }
    return out;
  }
  StatusSnapshot status() { return engine().status_snapshot(); }

 private:
  void note(std::string request) {
    // Read before mutex_ is taken, so the fixture's lock is not held during a call into the
    // engine.
    const auto s = engine().status_snapshot();
    std::lock_guard lock(mutex_);
    seen_.push_back({std::move(request), s.detail, s.done, s.total});
  }

  std::mutex mutex_;
  std::map<std::string, std::vector<DriveNode>> folders_;         // guarded by mutex_
  std::map<std::string, std::pair<int, std::string>> contents_;  // guarded by mutex_
  std::set<std::string> failing_folders_;                         // guarded by mutex_
  std::vector<Seen> seen_;                                        // guarded by mutex_
};

TEST_F(OfflineCopyTest, ProgressTextsOfAWalkAndACopy) {
  folder("P", {folder_node("P/S1"), file("P/a.pdf", "e1"), folder_node("P/S2")});
  folder("P/S1", {file("P/S1/b", "e2")});
  folder("P/S2", {});
  // Gives the status a known text beforehand. The first listing is requested before the copy
  // reports any progress, so that request still sees "caller".
  engine().status().set_syncing("caller");
  ASSERT_TRUE(run(engine().sync_offline_folder("P")));
  // Depth first, the last subfolder pushed listed first.
  EXPECT_THAT(seen(), ElementsAre(Seen{"tree P", "caller", 0, 0},
                                  Seen{"tree P/S2", "Lendo P: 1 pastas, 0 arquivos", 0, 0},
                                  Seen{"tree P/S1", "Lendo P: 2 pastas, 1 arquivos", 0, 0},
                                  Seen{"get P/a.pdf", "P — a.pdf", 0, 2},
                                  Seen{"get P/S1/b", "P — b", 1, 2}));
  const auto end = status();
  // The copy changes the detail and the counts but leaves the phase as the caller set it.
  EXPECT_EQ(end.phase, "syncing");
  EXPECT_EQ(end.detail, "P: concluído");
  EXPECT_EQ(end.done, 2u);
  EXPECT_EQ(end.total, 2u);
  EXPECT_TRUE(store().is_cached("P/S1/b"));
  EXPECT_EQ(store().cached_etag("P/a.pdf").value(), "e1");
  EXPECT_THAT(downloads_left(), IsEmpty());
}

TEST_F(OfflineCopyTest, ACopyThatAnUploadOvertakesDoesNotPutTheOldBytesBack) {
  folder("P", {file("P/f", "e-old", "old bytes")});
  const fs::path local = work_dir() / "edited";
  write_file(local, "new bytes");
  // The user saves the file while its old content is on its way.
  service_->rota("GET", drive_->pattern("files/{id}/content"), [&](const PedidoRecebido&) {
    // The upload runs to its end inside the content handler, before the old bytes are sent. That
    // fixes the order of the race: the new version is stored first and the outdated download tries
    // to commit second.
    auto saved = run(engine().upload_file("P", "f", local, std::string("P/f"), std::nullopt));
    EXPECT_TRUE(saved) << saved.error().mensagem();
    return RespostaLocal::texto("old bytes");
  });
  // The copy still succeeds, because cache_file treats a declined commit as nothing left to do.
  ASSERT_TRUE(run(engine().sync_offline_folder("P")));
  const auto copy = store().cached_file_path("P/f").value();
  ASSERT_TRUE(copy);
  EXPECT_EQ(read_file(*copy), "new bytes");
  EXPECT_EQ(store().cached_etag("P/f").value(), drive_->item("P/f")->etag);
  EXPECT_THAT(downloads_left(), IsEmpty());
}

TEST_F(OfflineCopyTest, AnEmptyRootPinIsLabelledDrive) {
  folder("", {folder_node("E")});
  folder("E", {});
  ASSERT_TRUE(run(engine().sync_offline_folder("")));
  // The last request is the listing of E, made when one folder had been read and no file found.
  EXPECT_EQ(seen().back(), (Seen{"tree E", "Lendo Drive: 1 pastas, 0 arquivos", 0, 0}));
  EXPECT_EQ(status().detail, "Drive: concluído");
  EXPECT_EQ(status().total, 0u);
}

// Puts the five combinations in one folder and copies it once, so the list of downloads shows
// which files were skipped.
TEST_F(OfflineCopyTest, SkipRule) {
  base::CapturaLog log;
  // name, local copy, cached etag (row), node etag, downloaded?
  struct Case {
    std::string path;
    bool copy;
    std::optional<std::string> cached_etag;
    std::optional<std::string> node_etag;
    bool downloaded;
  };
  const Case cases[] = {
      {"P/no-copy", false, "e", "e", true},
      {"P/no-node-etag", true, "old", std::nullopt, false},
      {"P/equal", true, "e", "e", false},
      {"P/different", true, "old", "new", true},
      {"P/null-row", true, std::nullopt, "new", true},
  };
  std::vector<DriveNode> children;
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    children.push_back(file(c.path, c.node_etag, "fresh"));
    // The stale copy is in place before the copy starts. For null-row it is stored without an
    // etag.
    if (c.copy) cache_copy(c.path, "stale", c.cached_etag);
    if (c.downloaded) expected.push_back(c.path);
  }
  folder("P", children);
  ASSERT_TRUE(run(engine().sync_offline_folder("P")));
  // The order matches too, since files are fetched in the order their folder lists them.
  EXPECT_EQ(downloads(), expected);
  EXPECT_TRUE(log.contem("etag mismatch for P/different, re-downloading"));
  EXPECT_TRUE(log.contem("etag mismatch for P/null-row, re-downloading"));
  // Without a local copy the etag comparison is not reached, so no mismatch is logged.
  EXPECT_FALSE(log.contem("etag mismatch for P/no-copy"));
  EXPECT_TRUE(log.contem("cached P/no-copy"));
  EXPECT_EQ(store().cached_etag("P/different").value(), "new");
}

// Four of five files fail. P/4 is the fourth, so it is counted but not named, and P/ok in the
// middle shows that the loop carries on after a failure.
TEST_F(OfflineCopyTest, FailedFilesAreCountedAndTheFirstThreeNamed) {
  folder("P", {file("P/1", std::nullopt, "no", 403), file("P/2", std::nullopt, "no", 500),
               file("P/ok", std::nullopt), file("P/3", std::nullopt, "no", 404),
               file("P/4", std::nullopt, "no", 401)});
  auto r = run(engine().sync_offline_folder("P"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().mensagem(),
            "4 arquivo(s) não ficaram offline: P/1: download failed: 403 Forbidden; "
            "P/2: download failed: 500 Internal Server Error; P/3: download failed: 404 Not Found");
  // A 401 on one file is only text in the summary.
  EXPECT_FALSE(is_auth_expired(r.error()));
  EXPECT_TRUE(store().is_cached("P/ok"));
  EXPECT_EQ(status().detail, "P: concluído");
  // Counts files attempted, so it reaches 5 although one was stored.
  EXPECT_EQ(status().done, 5u);
  EXPECT_THAT(downloads_left(), IsEmpty());
}

// Here the 401 is the sole failure, so its text appears in the summary, yet the files before and
// after it are cached and the engine is not marked revoked.
TEST_F(OfflineCopyTest, AnAuthExpiredFileDoesNotStopTheOthers) {
  folder("P", {file("P/a", std::nullopt), file("P/revoked", std::nullopt, "", 401),
               file("P/b", std::nullopt)});
  auto r = run(engine().sync_offline_folder("P"));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().mensagem(),
              HasSubstr("P/revoked: device token revoked — pair this computer again"));
  EXPECT_TRUE(store().is_cached("P/a"));
  EXPECT_TRUE(store().is_cached("P/b"));
  EXPECT_FALSE(engine().is_revoked());
}

TEST_F(OfflineCopyTest, AListingErrorEndsTheCopyBeforeAnyDownload) {
  folder("P", {folder_node("P/A"), folder_node("P/B"), file("P/f", std::nullopt)});
  folder("P/A", {});
  folder("P/B", {});
  // P/B was pushed after P/A and is therefore popped first, which leaves P/A for last.
  fail_listing("P/A");  // the third folder listed
  auto r = run(engine().sync_offline_folder("P"));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().mensagem(), HasSubstr("500 Internal Server Error"));
  EXPECT_THAT(downloads(), IsEmpty());
  // The text written after P and P/B were listed stays, as the closing "concluído" is not reached.
  EXPECT_EQ(status().detail, "Lendo P: 2 pastas, 1 arquivos");
}

// "Gone" was not described, so its first listing answers 404 and the copy ends as pin_gone, which
// the caller sees as NotFound.
TEST_F(OfflineCopyTest, AMissingPinnedFolderIsNotFound) {
  auto r = run(engine().sync_offline_folder("Gone"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(is_not_found(r.error()));
}

TEST_F(OfflineCopyTest, AFolderListedTwiceIsWalkedOnce) {
  base::CapturaLog log;
  // The listing names a subfolder twice, and the folder itself and an
  // ancestor besides (those two are not its children at all).
  folder("L", {folder_node("L/sub"), folder_node("L"), folder_node(""), folder_node("L/sub"),
               file("L/f", std::nullopt)});
  folder("L/sub", {file("L/sub/g", std::nullopt), file("L/sub/../f", std::nullopt)});
  ASSERT_TRUE(run(engine().sync_offline_folder("L")));
  // L/sub/../f is listed under L/sub but is not downloaded.
  EXPECT_THAT(downloads(), ElementsAre("L/f", "L/sub/g"));
  EXPECT_EQ(seen().size(), 4u);  // two listings and two downloads
  // The two skip messages come from different guards: this one concerns a node that does not
  // belong in the folder, the next one the visited set of the walk.
  EXPECT_TRUE(log.contem("skipping node L listed in folder L"));
  EXPECT_TRUE(log.contem("skipping folder L/sub already walked"));
}

// The walk compares the type with "file" alone, so a type it does not know is listed like a folder
// and the files below it are still copied.
TEST_F(OfflineCopyTest, OtherTypesAreWalkedAsFolders) {
  DriveNode odd = folder_node("P/link");
  odd.type = "shortcut";
  folder("P", {odd});
  folder("P/link", {file("P/link/f", std::nullopt)});
  ASSERT_TRUE(run(engine().sync_offline_folder("P")));
  EXPECT_THAT(downloads(), ElementsAre("P/link/f"));
}

}  // namespace
}  // namespace drive_core::testing
