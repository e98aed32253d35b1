/*
 * Drives the cache store through its public calls and checks the outcome from outside, through a
 * second SQLite connection and the file system. The StoreTest fixture opens a new store in a
 * temporary folder for its tests, while some table-driven tests open one store per case so that
 * rows cannot leak between cases. RawDb reads rows, damages them or adds triggers, and cache_copy
 * plants a copy with its row, so the removal tests do not depend on the commit rules. The last
 * test uses one store from many threads.
 */
#include "agent/drive-core/src/testing/temp_files.h"
#include "agent/drive-core/src/cache/store.h"

#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <random>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/cripto.h"

namespace drive_core {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

using drive_core::testing::read_file;
using drive_core::testing::write_file;

struct TempDir : drive_core::testing::TempDir {
  TempDir() : drive_core::testing::TempDir("drive-store") {}
};

// A second connection to the same database, to look at and damage rows.
class RawDb {
 public:
  explicit RawDb(const fs::path& file) { sqlite3_open(file.c_str(), &db_); }
  ~RawDb() { sqlite3_close(db_); }
  // ASSERT_EQ needs a function that returns void, and a failure leaves only this function; the
  // calling test goes on.
  void exec(const std::string& sql) {
    char* err = nullptr;
    ASSERT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << err;
  }
  // Column values of every row, NULL shown as "NULL", joined by "|".
  std::vector<std::string> rows(const std::string& sql) {
    std::vector<std::string> out;
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        if (i > 0) row += "|";
        const auto* t = sqlite3_column_text(st, i);
        row += t ? reinterpret_cast<const char*>(t) : "NULL";
      }
      out.push_back(row);
    }
    sqlite3_finalize(st);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

// The name is the last segment: "A/b" gives "b", and a path without a slash is its own name. The
// root gives an empty name, which sorts first in a listing.
std::string node(std::string_view path, std::string_view type = "file") {
  auto slash = path.rfind('/');
  std::string name(slash == std::string_view::npos ? path : path.substr(slash + 1));
  return nlohmann::json{{"name", name}, {"path", path}, {"type", type}}.dump();
}

// A node whose JSON has no path shows up as "?", so a comparison fails visibly instead of
// throwing.
std::vector<std::string> paths_of(const std::vector<nlohmann::json>& values) {
  std::vector<std::string> out;
  for (const auto& v : values) out.push_back(v.value("path", "?"));
  return out;
}

class StoreTest : public ::testing::Test {
 protected:
  // The nested folder does not exist yet, so opening also shows that missing parents are created.
  // A failed assertion here keeps the test body from running on an empty store_.
  void SetUp() override {
    auto opened = open_store(dir_.path() / "cache" / "0123456789abcdef");
    ASSERT_TRUE(opened) << opened.error().mensagem();
    store_.emplace(std::move(*opened));
  }
  CacheStore& store() { return *store_; }
  fs::path db_file() const { return store_->cache_dir() / "drive.db"; }

  void add_nodes(std::initializer_list<std::string_view> paths) {
    for (auto p : paths) ASSERT_TRUE(store().upsert_node(p, node(p)));
  }
  // A copy and its row, as an earlier offline copy left them.
  fs::path cache_copy(std::string_view path, std::string_view bytes = "x") {
    // Writes the file and the row directly, because commit_cached_file would demand a matching
    // node and a covering pin. The etag is NULL, and the path goes into the SQL text as it stands,
    // so it must not contain a single quote.
    const fs::path copy = store().hashed_file_path(path);
    fs::create_directories(copy.parent_path());
    write_file(copy, bytes);
    RawDb(db_file()).exec(
        fmt::format("INSERT OR REPLACE INTO cached_files (path, etag) VALUES ('{}', NULL)", path));
    return copy;
  }

  // Declared before the store, so the store is destroyed first and has closed its database by the
  // time the folder object goes.
  TempDir dir_;
  std::optional<CacheStore> store_;
};

TEST_F(StoreTest, NewFolderGetsTablesAndIndexAndRowsSurviveReopening) {
  EXPECT_TRUE(fs::is_directory(store().cache_dir() / "files"));
  RawDb raw(db_file());
  // The name filter hides the indexes SQLite itself creates for the TEXT primary keys.
  EXPECT_THAT(raw.rows("SELECT type, name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' "
                       "ORDER BY name"),
              ElementsAre("table|cached_files", "table|download_queue",
                          "index|idx_nodes_folder", "index|idx_nodes_path", "table|nodes",
                          "table|pinned_paths", "table|sync_state"));

  ASSERT_TRUE(store().upsert_node("A", node("A", "folder")));
  ASSERT_TRUE(store().pin("A"));
  ASSERT_TRUE(store().set_cursor("c1"));
  // Copied before the reset, since cache_dir() returns a reference into the store. Destroying the
  // store closes its connection, so what the second store finds has come from the file.
  const fs::path folder = store().cache_dir();
  store_.reset();

  auto again = open_store(folder);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->node_by_path("A").value().has_value());
  EXPECT_THAT(again->list_pins().value(), ElementsAre("A"));
  EXPECT_EQ(again->get_cursor().value(), "c1");
}

TEST(StoreOpen, FailuresAreReported) {
  TempDir dir;
  write_file(dir.path() / "plain-file", "x");
  EXPECT_FALSE(open_store(dir.path() / "plain-file"));  // `files` cannot be created

  // Creating `files` succeeds here because "c" is a real folder, so the failure comes from the
  // later step, opening the database. The message is just the context open_store adds; SQLite's
  // own text is not part of it.
  fs::create_directories(dir.path() / "c" / "drive.db");  // a folder where the file goes
  auto opened = open_store(dir.path() / "c");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().mensagem(), "open sqlite");
}

TEST_F(StoreTest, UpsertStoresColumnsFromTheNodeText) {
  struct Case {
    std::string text;
    std::string row;  // name|node_type|entity_type|entity_id|etag|size|mime_type|updated_at
  };
  // A field that is absent or of the wrong type does not fail the write. The name and type become
  // empty text, as their columns refuse NULL, and the others become NULL: the number 7 as
  // entity_id, 1.5 as size, and 9223372036854775808, which is one more than a signed 64-bit
  // integer can hold. A negative size is stored as it is.
  const Case cases[] = {
      {"[1,2]", "||NULL|NULL|NULL|NULL|NULL|NULL"},
      {R"({"name":"a","size":1.5})", "a||NULL|NULL|NULL|NULL|NULL|NULL"},
      {R"({"name":"a","type":"file","size":-1,"etag":"e","entity_id":7})",
       "a|file|NULL|NULL|e|-1|NULL|NULL"},
      {R"({"name":"a","type":"file","size":9223372036854775808})",
       "a|file|NULL|NULL|NULL|NULL|NULL|NULL"},
      {R"({"name":"n","type":"folder","entity_type":"t","entity_id":"i","etag":"e","size":5,)"
       R"("mime_type":"m","updated_at":"u"})",
       "n|folder|t|i|e|5|m|u"},
  };
  RawDb raw(db_file());
  for (const auto& c : cases) {
    ASSERT_TRUE(store().upsert_node("p", c.text)) << c.text;
    EXPECT_THAT(raw.rows("SELECT name, node_type, entity_type, entity_id, etag, size, "
                         "mime_type, updated_at FROM nodes WHERE path = 'p'"),
                ElementsAre(c.row))
        << c.text;
    EXPECT_THAT(raw.rows("SELECT json FROM nodes"), ElementsAre(c.text));  // kept byte for byte
  }
}

TEST_F(StoreTest, UpsertOfInvalidJsonChangesNothing) {
  add_nodes({"A"});
  // The text is rejected before the row is touched, so "A" keeps its earlier JSON. Empty text is
  // not valid JSON either, and "B" gets no row.
  EXPECT_FALSE(store().upsert_node("A", "{not json"));
  EXPECT_FALSE(store().upsert_node("B", ""));
  RawDb raw(db_file());
  EXPECT_THAT(raw.rows("SELECT path, json FROM nodes"), ElementsAre("A|" + node("A")));
}

TEST_F(StoreTest, ListChildren) {
  struct Case {
    std::vector<std::string_view> rows;
    std::string_view folder;
    std::vector<std::string> expected;
  };
  // The root's own row has the empty text as its folder, so it appears in its own listing, while
  // "A/b/c" belongs to "A/b" and appears in neither of the first two. The other cases show that
  // "%", "_" and a backslash are ordinary characters, that case counts, and that an unknown folder
  // gives an empty list, not an error.
  const Case cases[] = {
      {{"A", "A/b", "A/b/c", "C", ""}, "", {"", "A", "C"}},
      {{"A", "A/b", "A/b/c", "C", ""}, "A", {"A/b"}},
      {{"A", "A/b", "A/b/c", "C", ""}, "A/", {"A/b"}},
      {{"50%", "50%/x", "50x/y"}, "50%", {"50%/x"}},
      {{"a_b/x", "aXb/y"}, "a_b", {"a_b/x"}},
      {{"a\\b/x", "a\\b/y/z", "a\\c/x"}, "a\\b", {"a\\b/x"}},
      {{"Docs/a", "docs/b", "DOCS/c"}, "Docs", {"Docs/a"}},
      {{"A/b"}, "B", {}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto store = open_store(dir.path());
    ASSERT_TRUE(store);
    for (auto p : c.rows) ASSERT_TRUE(store->upsert_node(p, node(p)));
    auto children = store->list_children(c.folder);
    ASSERT_TRUE(children) << c.folder;
    EXPECT_EQ(paths_of(*children), c.expected) << "folder '" << c.folder << "'";
  }
}

TEST_F(StoreTest, ListingAFolderReadsItsRowsThroughTheFolderIndex) {
  // The plan of the listing query, as the store words it: an index search,
  // not a scan of every cached node.
  RawDb raw(db_file());
  // SQLite uses an index on an expression only when the query contains the same expression, so a
  // change to its wording in the schema or in the listing query has to be made in both, and here.
  // For "A/b/c" the expression trims every trailing character that is not a slash and leaves
  // "A/b/"; for a top-level path it leaves the empty text.
  const auto plan = raw.rows(
      "EXPLAIN QUERY PLAN SELECT json FROM nodes WHERE rtrim(path, replace(path, '/', '')) = '' "
      "ORDER BY node_type DESC, name ASC");
  ASSERT_FALSE(plan.empty());
  // Only the first plan row is checked, since a further one may describe the sort. The row also
  // carries id columns, hence the substring match.
  EXPECT_THAT(plan.front(), HasSubstr("USING INDEX idx_nodes_folder"));
}

TEST_F(StoreTest, ListChildrenPutsFoldersFirstThenNamesInByteOrder) {
  ASSERT_TRUE(store().upsert_node("D/F2", node("D/F2", "folder")));
  ASSERT_TRUE(store().upsert_node("D/f1", node("D/f1", "file")));
  ASSERT_TRUE(store().upsert_node("D/F1", node("D/F1", "folder")));
  ASSERT_TRUE(store().upsert_node("D/F0", node("D/F0", "file")));
  // "folder" sorts after "file", so a descending type puts folders first. Within a type, upper
  // case comes before lower case in bytes, which places "F0" ahead of "f1".
  EXPECT_THAT(paths_of(store().list_children("D").value()),
              ElementsAre("D/F1", "D/F2", "D/F0", "D/f1"));
}

TEST_F(StoreTest, DamagedRowFailsOnlyTheQueriesThatSelectIt) {
  add_nodes({"A", "A/b", "B", "B/c", "docs/x"});
  RawDb(db_file()).exec("UPDATE nodes SET json = '{broken' WHERE path = 'A/b'");
  EXPECT_FALSE(store().node_by_path("A/b"));
  // Each selected row is parsed, so one broken text fails the whole listing instead of leaving a
  // gap in it.
  EXPECT_FALSE(store().list_children("A"));
  // A listing reads its folder's rows only: the root has no business with A/b.
  EXPECT_TRUE(store().list_children(""));
  EXPECT_TRUE(store().list_children("B"));
  EXPECT_TRUE(store().node_by_path("A"));
  // Selection is case-exact, so a damaged "a/..." row cannot break "A".
  RawDb(db_file()).exec("UPDATE nodes SET json = '{broken' WHERE path = 'docs/x'");
  // The folder "Docs" selects no rows at all, so the call succeeds with an empty list.
  EXPECT_TRUE(store().list_children("Docs"));
}

TEST_F(StoreTest, UpsertTwiceKeepsOneRowWithTheSecondValues) {
  ASSERT_TRUE(store().upsert_node("A", R"({"name":"A","type":"file","etag":"1","size":3})"));
  // This text has no etag or size. The columns must turn NULL and not keep "1" and 3 from the
  // first write, so an upsert replaces the row as a whole.
  ASSERT_TRUE(store().upsert_node("A", R"({"name":"B","type":"folder"})"));
  RawDb raw(db_file());
  EXPECT_THAT(raw.rows("SELECT name, node_type, etag, size FROM nodes"),
              ElementsAre("B|folder|NULL|NULL"));
  EXPECT_EQ(store().node_by_path("A").value()->at("name"), "B");
  // An unknown path is a success with no value; an error is kept for rows that cannot be read.
  EXPECT_EQ(store().node_by_path("missing").value(), std::nullopt);
}

TEST_F(StoreTest, DeleteSubtreeRemovesRowsAndCopiesBelowThePathOnly) {
  // The neighbours each catch a different mistake: "AB" a prefix test without the slash, "a/x" a
  // comparison that ignores case, and "A_/q" a range that runs too far. In bytes "AB" lies above
  // "A0", the excluded upper bound, so it stays.
  add_nodes({"A", "A/x", "A/x/y", "AB", "AB/z", "a/x", "A_/q"});
  std::map<std::string, fs::path> copies;
  for (auto p : {"A", "A/x/y", "AB/z", "a/x", "A_/q"}) copies[p] = cache_copy(p);
  ASSERT_TRUE(store().pin("A"));
  ASSERT_TRUE(store().pin("A/x"));

  ASSERT_TRUE(store().delete_subtree("A"));

  RawDb raw(db_file());
  EXPECT_THAT(raw.rows("SELECT path FROM nodes ORDER BY path"), ElementsAre("AB", "AB/z", "A_/q", "a/x"));
  EXPECT_THAT(raw.rows("SELECT path FROM cached_files ORDER BY path"),
              ElementsAre("AB/z", "A_/q", "a/x"));
  EXPECT_FALSE(fs::exists(copies["A"]));
  EXPECT_FALSE(fs::exists(copies["A/x/y"]));
  for (auto p : {"AB/z", "a/x", "A_/q"}) EXPECT_TRUE(fs::exists(copies[p])) << p;
  EXPECT_THAT(store().list_pins().value(), ElementsAre("A", "A/x"));
}

TEST_F(StoreTest, DeleteSubtreeOfTheRootRemovesOnlyTheEmptyPath) {
  add_nodes({"", "A", "A/b"});
  // The bounds made from the empty path are "/" and "0". "A" sorts after "0", so just the exact
  // match on the empty path is left to delete.
  ASSERT_TRUE(store().delete_subtree(""));
  RawDb raw(db_file());
  EXPECT_THAT(raw.rows("SELECT path FROM nodes ORDER BY path"), ElementsAre("A", "A/b"));
}

TEST_F(StoreTest, IsPinnedComparesBytes) {
  for (auto p : {"A", "a_b", "Docs"}) ASSERT_TRUE(store().pin(p));
  // "A0" is exactly the excluded upper bound for the pin "A". The empty path is covered by no pin
  // but the root's, which is added further down.
  const std::pair<std::string_view, bool> cases[] = {
      {"A", true},      {"A/x", true},    {"A/x/y", true}, {"AB", false},
      {"a", false},     {"a/x", false},   {"a_b/c", true}, {"axb/c", false},
      {"docs/x", false}, {"Docs/x", true}, {"", false},     {"A0", false},
  };
  for (auto [path, expected] : cases) {
    EXPECT_EQ(store().is_pinned(path).value(), expected) << path;
  }
  // The root's pin covers everything.
  ASSERT_TRUE(store().pin(""));
  for (auto path : {"", "B", "B/c/d", "AB"}) EXPECT_TRUE(store().is_pinned(path).value()) << path;
}

TEST_F(StoreTest, UnpinDropsOnlyCopiesNoOtherPinCovers) {
  ASSERT_TRUE(store().pin("A"));
  ASSERT_TRUE(store().pin("A/B"));
  ASSERT_TRUE(store().pin("a"));
  const auto kept = cache_copy("A/B/d");
  const auto dropped = cache_copy("A/c");
  const auto other_case = cache_copy("a/c");

  // "A/B/d" is still covered by the pin "A/B" and "a/c" by the pin "a", so only "A/c" loses its
  // last cover.
  ASSERT_TRUE(store().unpin("A"));

  EXPECT_TRUE(fs::exists(kept));
  EXPECT_FALSE(fs::exists(dropped));
  EXPECT_TRUE(fs::exists(other_case));
  RawDb raw(db_file());
  EXPECT_THAT(raw.rows("SELECT path FROM cached_files ORDER BY path"),
              ElementsAre("A/B/d", "a/c"));
  EXPECT_FALSE(store().is_pinned("A/c").value());
  EXPECT_TRUE(store().is_pinned("A/B/d").value());
}

TEST_F(StoreTest, UnpinningTheRootDropsEveryCopyNoOtherPinCovers) {
  ASSERT_TRUE(store().pin(""));
  ASSERT_TRUE(store().pin("Keep"));
  const auto top = cache_copy("a.txt");
  const auto deep = cache_copy("X/y/z");
  const auto kept = cache_copy("Keep/k");
  // Unpinning the root has to consider every copy, unlike deleting the root's subtree, which
  // matches the empty path alone. Both a top-level file and a deep one go; "Keep/k" has a pin of
  // its own.
  ASSERT_TRUE(store().unpin(""));
  EXPECT_FALSE(fs::exists(top));
  EXPECT_FALSE(fs::exists(deep));
  EXPECT_TRUE(fs::exists(kept));
  RawDb raw(db_file());
  EXPECT_THAT(raw.rows("SELECT path FROM cached_files"), ElementsAre("Keep/k"));
  // And the other way: while the root is pinned, unpinning a folder keeps
  // its copies.
  ASSERT_TRUE(store().pin(""));
  ASSERT_TRUE(store().unpin("Keep"));
  EXPECT_TRUE(fs::exists(kept));
}

TEST_F(StoreTest, BatchesAreAllOrNothing) {
  add_nodes({"A", "A/x", "B", "C"});
  cache_copy("A/x");
  // A failure part way through the batch (here, forced on the second
  // path) leaves every row of the batch in place, the first path's too.
  RawDb raw(db_file());
  // ABORT undoes only the statement that hit the trigger and leaves the transaction open. "B" was
  // already deleted by then, so its return depends on the rollback in in_transaction.
  raw.exec("CREATE TRIGGER refuse BEFORE DELETE ON nodes WHEN old.path = 'A' "
           "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  const std::vector<std::string> paths{"B", "A"};
  EXPECT_FALSE(store().delete_subtrees(paths));
  EXPECT_THAT(raw.rows("SELECT path FROM nodes ORDER BY path"), ElementsAre("A", "A/x", "B", "C"));
  EXPECT_THAT(raw.rows("SELECT path FROM cached_files"), ElementsAre("A/x"));
  // The connection is usable again: no transaction was left open.
  raw.exec("DROP TRIGGER refuse");
  // The same batch now succeeds, and "A/x" goes along with "A".
  ASSERT_TRUE(store().delete_subtrees(paths));
  EXPECT_THAT(raw.rows("SELECT path FROM nodes"), ElementsAre("C"));
}

TEST_F(StoreTest, ListPinsOldestFirstAndRepinningMovesToTheEnd) {
  ASSERT_TRUE(store().pin("A"));
  ASSERT_TRUE(store().pin("B"));
  // Pin times have whole seconds; age the rows instead of sleeping.
  RawDb raw(db_file());
  raw.exec("UPDATE pinned_paths SET pinned_at = '2000-01-01 00:00:00' WHERE path = 'A'");
  raw.exec("UPDATE pinned_paths SET pinned_at = '2000-01-01 00:00:01' WHERE path = 'B'");
  EXPECT_THAT(store().list_pins().value(), ElementsAre("A", "B"));
  // The new pin time is the current one, far later than the aged rows, so "A" now follows "B". A
  // second row for "A" would show up as a third element.
  ASSERT_TRUE(store().pin("A"));
  EXPECT_THAT(store().list_pins().value(), ElementsAre("B", "A"));
}

TEST_F(StoreTest, UpsertNodesWritesABatchAndKeepsThePairsBeforeABadOne) {
  const std::vector<std::pair<std::string, std::string>> good{{"a", node("a")},
                                                              {"b", node("b", "folder")}};
  ASSERT_TRUE(store().upsert_nodes(good));
  EXPECT_THAT(paths_of(store().list_children("").value()), ElementsAre("b", "a"));

  const std::vector<std::pair<std::string, std::string>> bad{
      {"c", node("c")}, {"d", "{not json"}, {"e", node("e")}};
  // The pairs are written in order and the call stops at "d": "c" stays, and "e" is never reached.
  // This differs from delete_subtrees, where a failure takes back the whole batch.
  EXPECT_FALSE(store().upsert_nodes(bad));
  EXPECT_THAT(paths_of(store().list_children("").value()), ElementsAre("b", "a", "c"));
  // The connection is usable again: no transaction was left open.
  ASSERT_TRUE(store().upsert_node("f", node("f")));
  RawDb raw(db_file());
  EXPECT_THAT(raw.rows("SELECT path FROM nodes ORDER BY path"),
              ElementsAre("a", "b", "c", "f"));
}

TEST_F(StoreTest, MovePinsCarriesThePinAndThoseBelowIt) {
  // "AB" shares only a prefix with "A", and "C/A" has the name in the wrong place, so both must
  // stay put. "B/keep" is already below the destination and is not disturbed.
  for (auto p : {"A", "A/x", "AB", "B/keep", "C/A"}) ASSERT_TRUE(store().pin(p));
  ASSERT_TRUE(store().pin("B"));  // already pinned at the destination
  ASSERT_TRUE(store().move_pins("A", "B"));
  auto pins = store().list_pins().value();
  // Pins made within the same second have equal times and no fixed order between them, so the list
  // is sorted before it is compared.
  std::sort(pins.begin(), pins.end());
  EXPECT_THAT(pins, ElementsAre("AB", "B", "B/keep", "B/x", "C/A"));
}

TEST_F(StoreTest, Cursor) {
  // A new store has no position, which is reported as no value and not as an error. Setting it
  // twice keeps the later one.
  EXPECT_EQ(store().get_cursor().value(), std::nullopt);
  ASSERT_TRUE(store().set_cursor("c1"));
  ASSERT_TRUE(store().set_cursor("c2"));
  EXPECT_EQ(store().get_cursor().value(), "c2");
}

TEST_F(StoreTest, CommitPlacesACopyUnderItsHashAndKeepsTheDownload) {
  // The pin and the node come first because a commit is refused without them.
  ASSERT_TRUE(store().pin("Docs"));
  ASSERT_TRUE(store().upsert_node("Docs/a.pdf", R"({"path":"Docs/a.pdf","etag":"e1"})"));
  const fs::path download = dir_.path() / "download.bin";
  write_file(download, "old");
  ASSERT_TRUE(store().commit_cached_file("Docs/a.pdf", download, "e1").value());
  // The node loses its etag to match the second download, which has none. With "e1" still on the
  // node, that commit would be refused and the old bytes would remain.
  ASSERT_TRUE(store().upsert_node("Docs/a.pdf", R"({"path":"Docs/a.pdf"})"));
  write_file(download, "new content");
  auto copy = store().commit_cached_file("Docs/a.pdf", download, std::nullopt).value();
  ASSERT_TRUE(copy);

  const std::string h = base::sha256_hex("Docs/a.pdf");
  // The copy lives in a folder named after the first two digits of the path's SHA-256 digest,
  // under the full digest as its file name.
  EXPECT_EQ(*copy, store().files_dir() / h.substr(0, 2) / h);
  EXPECT_EQ(read_file(*copy), "new content");
  EXPECT_TRUE(fs::exists(download));
  EXPECT_EQ(store().cached_etag("Docs/a.pdf").value(), std::nullopt);  // replaced by NULL
  EXPECT_EQ(store().cached_etag("other").value(), std::nullopt);
  EXPECT_TRUE(store().is_cached("Docs/a.pdf"));
  // Nothing but the copy is left in its folder (no temporary files).
  EXPECT_EQ(std::distance(fs::directory_iterator(copy->parent_path()), fs::directory_iterator()), 1);
  EXPECT_EQ(fs::status(*copy).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // A download that does not exist makes the call fail, whereas a refused commit succeeds with an
  // empty value.
  EXPECT_FALSE(store().commit_cached_file("Docs/a.pdf", dir_.path() / "missing", std::nullopt));
}

TEST_F(StoreTest, CommitTakesACopyOnlyWhileItsNodeAndPinStillStand) {
  struct Case {
    const char* what;
    std::optional<std::string> node_json;  // none: no node row
    const char* pin;                       // nullptr: no pin
    std::optional<std::string> download_etag;
    bool placed;
  };
  // A copy is placed when the node exists, its etag equals the download's, and a pin covers the
  // path. No etag on both sides counts as equal; an etag on one side only does not. "Doc" is a
  // plain prefix of "Docs" and covers nothing in it.
  const Case cases[] = {
      {"current", R"({"etag":"e1"})", "Docs", "e1", true},
      {"under a root pin", R"({"etag":"e1"})", "", "e1", true},
      {"neither has an etag", R"({})", "Docs", std::nullopt, true},
      {"node deleted or moved away", std::nullopt, "Docs", "e1", false},
      {"node replaced by an upload", R"({"etag":"e2"})", "Docs", "e1", false},
      {"etag gone from the node", R"({})", "Docs", "e1", false},
      {"unpinned meanwhile", R"({"etag":"e1"})", nullptr, "e1", false},
      {"another folder pinned", R"({"etag":"e1"})", "Doc", "e1", false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto store = open_store(dir.path());
    ASSERT_TRUE(store);
    if (c.node_json) {
      ASSERT_TRUE(store->upsert_node("Docs/a", *c.node_json));
    }
    // Tests the pointer, not the text: an empty string is the root's pin and must be set, while
    // nullptr means no pin.
    if (c.pin) {
      ASSERT_TRUE(store->pin(c.pin));
    }
    const fs::path download = dir.path() / "download";
    write_file(download, "bytes");
    auto committed = store->commit_cached_file("Docs/a", download, c.download_etag);
    ASSERT_TRUE(committed) << c.what;
    EXPECT_EQ(committed->has_value(), c.placed) << c.what;
    EXPECT_EQ(store->is_cached("Docs/a"), c.placed) << c.what;
    RawDb raw(dir.path() / "drive.db");
    EXPECT_EQ(raw.rows("SELECT path FROM cached_files").size(), c.placed ? 1u : 0u) << c.what;
    if (!c.placed) {
      // Nothing staged is left behind, nor an empty bucket folder.
      EXPECT_TRUE(fs::is_empty(store->files_dir())) << c.what;
    }
  }
}

TEST_F(StoreTest, ARefusedCommitLeavesTheCopyAlreadyThere) {
  ASSERT_TRUE(store().pin("Docs"));
  ASSERT_TRUE(store().upsert_node("Docs/a", R"({"etag":"e2"})"));
  // The copy in place belongs to "e2", the etag the node has now. The download carries "e1", so
  // taking it would put older bytes over current ones.
  const auto copy = cache_copy("Docs/a", "current");
  RawDb(db_file()).exec("UPDATE cached_files SET etag = 'e2'");
  const fs::path download = dir_.path() / "download";
  write_file(download, "older");
  EXPECT_EQ(store().commit_cached_file("Docs/a", download, "e1").value(), std::nullopt);
  EXPECT_EQ(read_file(copy), "current");
  EXPECT_EQ(store().cached_etag("Docs/a").value(), "e2");
  // A single entry in the folder means that the refused download left no temporary file beside the
  // copy.
  EXPECT_EQ(std::distance(fs::directory_iterator(copy.parent_path()), fs::directory_iterator()), 1);
}

TEST_F(StoreTest, OlderLayoutCopyIsMovedIntoTheHashedPlace) {
  // In the older layout a copy sits directly in `files`, with each "/" of its path written as
  // "__". Looking up the path is what moves it, so cached_file_path can change the disk although
  // it reads like a query.
  const fs::path legacy = store().files_dir() / "Docs__a.pdf";
  write_file(legacy, "legacy");
  auto found = store().cached_file_path("Docs/a.pdf");
  ASSERT_TRUE(found);
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ(**found, store().hashed_file_path("Docs/a.pdf"));
  EXPECT_EQ(read_file(**found), "legacy");
  EXPECT_FALSE(fs::exists(legacy));
  EXPECT_EQ(store().cached_file_path("Docs/b.pdf").value(), std::nullopt);
  EXPECT_FALSE(store().is_cached("Docs/b.pdf"));
}

TEST_F(StoreTest, OlderLayoutNameMustBeOnePlainFileInFiles) {
  // Each of these has no older-layout name: empty, a dot name, or holding a backslash, a drive
  // colon or a zero byte. The explicit length 3 keeps the zero byte, at which a plain literal
  // would end.
  for (std::string_view hostile : std::initializer_list<std::string_view>{"", ".", "..", "..\\secret", "C:\\Users\\x", "C:x",
                                   "\\\\server\\share\\f", std::string_view("a\0b", 3)}) {
    EXPECT_EQ(store().legacy_file_path(hostile), std::nullopt) << hostile;
  }
  // Replacing the slash turns the leading dots into part of an ordinary file name, so this path
  // does have one.
  EXPECT_EQ(store().legacy_file_path("../x"), store().files_dir() / "..__x");
  EXPECT_EQ(store().legacy_file_path("a/b c"), store().files_dir() / "a__b c");

  // ".." would name the cache folder itself; it is neither moved nor removed.
  ASSERT_TRUE(store().remove_cached_file(".."));
  EXPECT_EQ(store().cached_file_path("..").value(), std::nullopt);
  EXPECT_TRUE(fs::exists(store().cache_dir() / "drive.db"));

  // A two-digit path names a folder of the hashed layout, not an older copy.
  const auto copy = cache_copy("Docs/a.pdf");
  const std::string bucket = copy.parent_path().filename().string();
  EXPECT_EQ(store().cached_file_path(bucket).value(), std::nullopt);
  ASSERT_TRUE(store().remove_cached_file(bucket));
  EXPECT_TRUE(fs::exists(copy));
}

TEST_F(StoreTest, RemoveCachedFileDropsTheBucketOnlyWhenEmpty) {
  // Two paths whose digests share the first two digits.
  const std::string first = "p0";
  const std::string prefix = base::sha256_hex(first).substr(0, 2);
  std::string second;
  // Two hex digits allow 256 prefixes, so a match turns up after a few hundred tries on average.
  // Counting starts at 1 because "p0" would match itself.
  for (int i = 1; second.empty(); ++i) {
    std::string candidate = fmt::format("p{}", i);
    if (base::sha256_hex(candidate).substr(0, 2) == prefix) second = candidate;
  }
  const auto a = cache_copy(first);
  const auto b = cache_copy(second);
  ASSERT_TRUE(store().remove_cached_file(first));
  EXPECT_FALSE(fs::exists(a));
  EXPECT_TRUE(fs::exists(b.parent_path()));
  ASSERT_TRUE(store().remove_cached_file(second));
  EXPECT_FALSE(fs::exists(b.parent_path()));
  EXPECT_TRUE(store().remove_cached_file("never cached"));

  // Removal also covers an older-layout copy. Its parent is `files` itself, which must stay even
  // though it is now empty.
  write_file(store().files_dir() / "x__y", "old");
  ASSERT_TRUE(store().remove_cached_file("x/y"));
  EXPECT_FALSE(fs::exists(store().files_dir() / "x__y"));
  EXPECT_TRUE(fs::exists(store().files_dir()));
}

TEST_F(StoreTest, OfflineSizeCountsFilesAndFollowsNoLinks) {
  EXPECT_EQ(store().offline_size().value(), 0u);
  cache_copy("a", "123");
  cache_copy("b", "12345");
  // 3 and 5 bytes make 8. The links added next point at 1000 bytes outside the folder, and neither
  // the linked folder nor the linked file may change the sum.
  EXPECT_EQ(store().offline_size().value(), 8u);

  const fs::path outside = dir_.path() / "outside";
  write_file(outside / "big", std::string(1000, 'x'));
  fs::create_directory_symlink(outside, store().files_dir() / "link");
  fs::create_symlink(outside / "big", store().files_dir() / "file-link");
  EXPECT_EQ(store().offline_size().value(), 8u);

  // A missing `files` folder counts as empty, not as a failure.
  fs::remove_all(store().files_dir());
  EXPECT_EQ(store().offline_size().value(), 0u);
}

// A success passes through unchanged. On a failure the path text becomes the message and the
// earlier message is kept as the cause.
TEST(CreateDownloadContext, AddsThePath) {
  Result<int> ok = 1;
  EXPECT_EQ(create_download_context(ok, "/tmp/x").value(), 1);
  Result<int> bad = base::falha("denied");
  auto r = create_download_context(bad, "/tmp/x");
  EXPECT_EQ(r.error().mensagem(), "create download /tmp/x");
  EXPECT_EQ(r.error().causa(), "denied");
}

// Many threads on one store: run under ThreadSanitizer (-DLEXORIA_TSAN=ON) to
// check the lock discipline; the final state checks that nothing was lost.
TEST_F(StoreTest, ConcurrentUseKeepsEveryWrite) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 20;
  std::atomic<int> failures{0};
  const fs::path download = dir_.path() / "payload";
  write_file(download, "abc");
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread works below its own root, so no thread can unpin what another is about to
      // commit. The cursor is the one value that all of them overwrite.
      const std::string root = fmt::format("T{}", t);
      for (int i = 0; i < kRounds; ++i) {
        const std::string p = fmt::format("{}/f{}", root, i);
        auto check = [&](const auto& result, const char* what) {
          // ADD_FAILURE does not return from the lambda, so a thread finishes its rounds and
          // reports every failure it meets.
          if (!result) {
            ++failures;
            ADD_FAILURE() << what << " " << p << ": " << result.error().cadeia();
          }
        };
        check(store().upsert_node(p, nlohmann::json{{"path", p}, {"etag", "e"}}.dump()),
              "upsert_node");
        check(store().pin(root), "pin");
        if (!store().is_pinned(p).value_or(false)) ADD_FAILURE() << "is_pinned " << p;
        check(store().commit_cached_file(p, download, "e"), "commit_cached_file");
        check(store().list_children(root), "list_children");
        check(store().set_cursor(p), "set_cursor");
        check(store().get_cursor(), "get_cursor");
        check(store().list_pins(), "list_pins");
        check(store().offline_size(), "offline_size");
        // Unpins after rounds 4, 9, 14 and 19, which drops the copies made so far. The next round
        // pins the root again before it commits.
        if (i % 5 == 4) check(store().unpin(root), "unpin");
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  for (int t = 0; t < kThreads; ++t) {
    // Unpinning removes copies but not nodes, so all twenty rows of each thread must still be
    // listed.
    EXPECT_EQ(store().list_children(fmt::format("T{}", t)).value().size(),
              static_cast<std::size_t>(kRounds));
  }
}

}  // namespace
}  // namespace drive_core
