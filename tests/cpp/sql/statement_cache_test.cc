// The statement cache of a connection: one statement per text, leases that leave it
// clean (bindings, cursor, a failed step), two leases of one text, least-recently-used
// eviction around leased statements, clearing under a lease, and closing with
// statements cached.
#include "sql/statement_cache.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "sql/connection.h"
#include "sql/connection_setup.h"
#include "sql/statement.h"
#include "support/test_support.h"

namespace korvane::sql {
namespace {

using korvane::testing::expect_ok;
using korvane::testing::TempDir;

class StatementCacheTest : public ::testing::Test {
 protected:
  StatementCacheTest()
      : conn_(expect_ok(
            open_connection(dir_.file("cache.db"), Connection::Access::kReadWriteCreate))) {
    expect_ok(
        conn_.execute_script("CREATE TABLE t (x UNIQUE); INSERT INTO t VALUES (1), (2), (3);"));
  }
  StatementCache::Stats stats() const { return conn_.statement_cache_stats(); }

  TempDir dir_;
  Connection conn_;
};

TEST_F(StatementCacheTest, OneStatementPerTextLeftCleanByEveryLease) {
  constexpr std::string_view kEcho = "SELECT ?1";
  {
    auto lease = expect_ok(conn_.cached(kEcho));
    ASSERT_OK(lease->bind_int64(1, 7));
    ASSERT_TRUE(expect_ok(lease->step()));
    EXPECT_EQ(lease->column_int64(0), 7);
  }
  {
    auto lease = expect_ok(conn_.cached(kEcho));
    ASSERT_TRUE(expect_ok(lease->step()));
    EXPECT_TRUE(lease->column_is_null(0)) << "the last lease's binding survived";
  }
  EXPECT_EQ(stats().prepares, 1u);
  EXPECT_EQ(stats().hits, 1u);
  EXPECT_EQ(stats().size, 1u);

  // A cursor left mid-way ends with its lease: otherwise the table would stay locked.
  {
    auto lease = expect_ok(conn_.cached("SELECT x FROM t"));
    ASSERT_TRUE(expect_ok(lease->step()));
  }
  ASSERT_OK(conn_.execute("CREATE TABLE u AS SELECT * FROM t"));
  ASSERT_OK(conn_.execute("DROP TABLE u"));

  // A failed step leaves the statement ready for the next lease.
  constexpr std::string_view kInsert = "INSERT INTO t VALUES (?1)";
  for (int64_t x : {1, 4}) {
    auto lease = expect_ok(conn_.cached(kInsert));
    ASSERT_OK(lease->bind_int64(1, x));
    EXPECT_EQ(lease->run().has_value(), x == 4) << x;
  }
}

TEST_F(StatementCacheTest, ASecondLeaseOfALeasedTextGetsAStatementOfItsOwn) {
  constexpr std::string_view kEcho = "SELECT ?1";
  auto first = expect_ok(conn_.cached(kEcho));
  {
    auto second = expect_ok(conn_.cached(kEcho));
    ASSERT_OK(first->bind_int64(1, 1));
    ASSERT_OK(second->bind_int64(1, 2));
    CachedStatement moved = std::move(second);  // a lease of its own moves with its statement
    ASSERT_TRUE(expect_ok(first->step()));
    ASSERT_TRUE(expect_ok(moved->step()));
    EXPECT_EQ(first->column_int64(0), 1);
    EXPECT_EQ(moved->column_int64(0), 2);
  }
  EXPECT_EQ(stats().prepares, 2u);
  EXPECT_EQ(stats().size, 1u);  // the second one was never kept
}

TEST_F(StatementCacheTest, EvictsTheLeastRecentlyUsedIdleStatement) {
  constexpr size_t kCapacity = StatementCache::kDefaultCapacity;
  auto text = [](size_t i) { return "SELECT " + std::to_string(i); };
  // Text 0 stays leased throughout, text 1 is used again last: neither may go.
  auto held = expect_ok(conn_.cached(text(0)));
  for (size_t i = 1; i < kCapacity; ++i) {
    auto lease = expect_ok(conn_.cached(text(i)));
  }
  { auto again = expect_ok(conn_.cached(text(1))); }
  ASSERT_EQ(stats().size, kCapacity);
  ASSERT_EQ(stats().evictions, 0u);

  { auto lease = expect_ok(conn_.cached(text(kCapacity))); }  // one past the capacity
  EXPECT_EQ(stats().size, kCapacity);
  EXPECT_EQ(stats().evictions, 1u);

  struct Case {
    size_t text;
    bool prepared_again;
  };
  const Case cases[] = {{1, false}, {kCapacity, false}, {2, true}};  // 2 was the oldest idle
  for (const Case& c : cases) {
    const uint64_t before = stats().prepares;
    { auto lease = expect_ok(conn_.cached(text(c.text))); }
    EXPECT_EQ(stats().prepares - before, c.prepared_again ? 1u : 0u) << text(c.text);
  }
  ASSERT_TRUE(expect_ok(held->step()));
  EXPECT_EQ(held->column_int64(0), 0);
}

TEST_F(StatementCacheTest, ClearingFinalizesIdleStatementsAndLeasedOnesWhenTheyReturn) {
  { auto idle = expect_ok(conn_.cached("SELECT 1")); }
  auto leased = expect_ok(conn_.cached("SELECT x FROM t ORDER BY x"));
  ASSERT_TRUE(expect_ok(leased->step()));
  conn_.clear_statement_cache();
  EXPECT_EQ(stats().size, 1u);  // only the leased one, still usable
  ASSERT_TRUE(expect_ok(leased->step()));
  EXPECT_EQ(leased->column_int64(0), 2);
  {
    auto fresh = expect_ok(conn_.cached("SELECT x FROM t ORDER BY x"));  // prepared anew
    ASSERT_TRUE(expect_ok(fresh->step()));
    EXPECT_EQ(fresh->column_int64(0), 1);
  }
  { CachedStatement gone = std::move(leased); }
  EXPECT_EQ(stats().size, 1u);  // the fresh one; the stale one was finalized
}

// A statement found by a key is built on a miss alone, never meets a statement found by
// its text, and is evicted and cleared as one found by its text is.
TEST_F(StatementCacheTest, AStatementFoundByKeyIsBuiltOnAMissAlone) {
  int builds = 0;
  auto keyed = [&](std::string_view key, int64_t value) {
    return expect_ok(conn_.cached_built(key, [&] {
      ++builds;
      return "SELECT " + std::to_string(value);
    }));
  };
  auto value_of = [](CachedStatement& lease) {
    EXPECT_TRUE(expect_ok(lease->step()));
    return lease->column_int64(0);
  };
  {
    auto lease = keyed("SELECT 1", 2);  // a key that spells a text is still a key
    EXPECT_EQ(value_of(lease), 2);
    auto second = keyed("SELECT 1", 2);  // out on a lease: a statement of its own
    EXPECT_EQ(value_of(second), 2);
    auto text = expect_ok(conn_.cached("SELECT 1"));
    EXPECT_EQ(value_of(text), 1);
  }
  { auto lease = keyed("SELECT 1", 2); }
  EXPECT_EQ(builds, 2);
  EXPECT_EQ(stats().size, 2u);

  // Keys past the capacity evict the oldest idle ones, keyed or not.
  for (size_t i = 0; i <= StatementCache::kDefaultCapacity; ++i) {
    auto lease = keyed("key " + std::to_string(i), static_cast<int64_t>(i));
  }
  EXPECT_EQ(stats().size, StatementCache::kDefaultCapacity);
  builds = 0;
  {
    auto lease = keyed("key 0", 0);  // evicted: built again
    EXPECT_EQ(value_of(lease), 0);
  }
  { auto lease = keyed("key " + std::to_string(StatementCache::kDefaultCapacity), 0); }
  EXPECT_EQ(builds, 1);  // the newest stayed
  conn_.clear_statement_cache();
  { auto lease = keyed("key 0", 0); }
  EXPECT_EQ(builds, 2);
}

// A schema answer holds while the schema stands: a change by another connection (or by
// this one) moves the version on and the answer is read again.
TEST_F(StatementCacheTest, ASchemaAnswerIsReadAgainOnceTheSchemaChanged) {
  Connection other =
      expect_ok(open_connection(dir_.file("cache.db"), Connection::Access::kReadWriteCreate));
  int reads = 0;
  auto indexes = [&] {
    return expect_ok(conn_.schema_answer("indexes", [&]() -> Result<int64_t> {
      ++reads;
      auto lease = conn_.cached("SELECT COUNT(*) FROM sqlite_schema WHERE type = 'index'");
      if (!lease) return fail(std::move(lease.error()));
      if (auto row = (*lease)->step(); !row) return fail(std::move(row.error()));
      return (*lease)->column_int64(0);
    }));
  };
  struct Step {
    const char* name;
    const char* other_runs;  // nothing when empty
    int64_t indexes;
    int reads;
  };
  const Step steps[] = {
      {"first read", "", 1, 1},
      {"unchanged", "", 1, 1},
      {"laid elsewhere", "CREATE INDEX t_x ON t (x)", 2, 2},
      {"unchanged again", "", 2, 2},
      {"dropped elsewhere", "DROP INDEX t_x", 1, 3},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    if (*step.other_runs != '\0') ASSERT_OK(other.execute(step.other_runs));
    EXPECT_EQ(indexes(), step.indexes) << step.name;
    EXPECT_EQ(reads, step.reads) << step.name;
  }
  ASSERT_OK(other.close());
}

TEST_F(StatementCacheTest, CloseFinalizesTheCacheFirst) {
  for (std::string_view text : {"SELECT 1", "SELECT x FROM t", "INSERT INTO t VALUES (9)"}) {
    auto lease = expect_ok(conn_.cached(text));
    ASSERT_OK(lease->run());
  }
  ASSERT_EQ(stats().size, 3u);
  ASSERT_OK(conn_.close());  // would fail with "unable to close" if a statement lived on
  EXPECT_FALSE(conn_.is_open());
  auto closed = conn_.cached("SELECT 1");
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().kind(), ErrorKind::Engine);
}

}  // namespace
}  // namespace korvane::sql
