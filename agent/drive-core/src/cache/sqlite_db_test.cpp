/*
 * Runs the statement cache against an in-memory database, checking reuse by text, cleared
 * bindings, the size limit and the error for bad SQL.
 */
#include "agent/drive-core/src/cache/sqlite_db.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace drive_core::sqlite {
namespace {

TEST(StatementCache, ReusesEachTextAndKeepsAtMostSixteen) {
  auto db = Database::open(":memory:");
  ASSERT_TRUE(db) << db.error().mensagem();
  ASSERT_TRUE(db->execute_batch("CREATE TABLE t (k TEXT PRIMARY KEY, v TEXT);"));

  // The guard dies at the end of each round, which puts the statement back for the next round to
  // find.
  for (int round = 0; round < 3; ++round) {
    auto insert = db->prepare_cached("INSERT OR REPLACE INTO t (k, v) VALUES (?1, ?2)");
    ASSERT_TRUE(insert);
    ASSERT_TRUE(insert->bind_text(1, fmt::format("k{}", round)));
    // Only the first use binds ?2; the later ones must not inherit it.
    if (round == 0) ASSERT_TRUE(insert->bind_text(2, "x"));
    ASSERT_TRUE(insert->execute());
  }
  EXPECT_EQ(db->cached_statement_count(), 1u);  // one text, prepared once

  {
    auto count = db->prepare_cached("SELECT count(*) FROM t WHERE v IS NULL");
    ASSERT_TRUE(count->step().value());
    // Round 0 stored "x"; rounds 1 and 2 left ?2 unbound, so two rows hold NULL.
    EXPECT_EQ(count->column_int(0), 2);
  }
  for (int i = 0; i < 20; ++i) {
    auto st = db->prepare_cached(fmt::format("SELECT {}", i));
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->step().value());
    EXPECT_EQ(st->column_int(0), i);
  }
  // The insert, the count and twenty SELECT texts make 22 distinct statements, of which sixteen
  // stay.
  EXPECT_EQ(db->cached_statement_count(), Database::kStatementCacheSize);

  auto bad = db->prepare_cached("SELEC nonsense");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().mensagem().find("syntax error"), std::string::npos);
}

}  // namespace
}  // namespace drive_core::sqlite
