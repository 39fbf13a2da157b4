// Read plans: where each bound value goes for every shape, the ceiling as bound, and on a
// real store the exact truncation report, the one stamp a plan without a valid instant
// takes, and the order of the checks (the lineage before the reach of the hot log).
#include "temporal/read_plan_sql.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "database.h"
#include "sql/connection.h"
#include "support/test_support.h"
#include "util/clock.h"
#include "util/timestamp.h"

namespace korvane::temporal {
namespace {

using korvane::testing::kI64Max;
using korvane::testing::kJan;
using korvane::testing::kU64Max;
using korvane::testing::no_cadence;

using testing::at;
using testing::expect_ok;
using testing::plus;
using testing::TempDir;

constexpr std::string_view kStart = "2030-01-01T00:00:00.000000Z";

TEST(ReadPlanSql, NumbersEveryShapeInOrder) {
  struct Case {
    ReadPlanShape shape;
    std::optional<int> branch, recorded, seq_bound;
    int first_lineage;
    std::optional<int> limit;
  };
  constexpr std::nullopt_t kNone = std::nullopt;
  const Case cases[] = {
      {{LineageKind::Unforked, 0, false, false}, kNone, kNone, kNone, 2, kNone},
      {{LineageKind::Unforked, 0, true, true}, kNone, 2, 3, 4, 4},
      {{LineageKind::Trunk, 0, false, true}, 2, kNone, kNone, 3, 3},
      {{LineageKind::Trunk, 0, true, false}, 2, 3, 4, 5, kNone},
      {{LineageKind::Branch, 2, false, true}, 2, kNone, kNone, 3, 9},
      {{LineageKind::Branch, 2, true, true}, 2, 3, 4, 5, 11},
  };
  for (const Case& c : cases) {
    const ReadPlanNumbers n = read_plan_numbers(c.shape);
    EXPECT_EQ(n.branch, c.branch);
    EXPECT_EQ(n.recorded, c.recorded);
    EXPECT_EQ(n.seq_bound, c.seq_bound);
    EXPECT_EQ(n.first_lineage, c.first_lineage);
    EXPECT_EQ(n.limit, c.limit);
  }
  EXPECT_EQ(read_plan_sql({LineageKind::Trunk, 0, false, true}),
            "SELECT l.source_id, l.target_id, l.edge_type, l.valid_from, l.valid_to, "
            "l.branch_id FROM links_current l WHERE l.valid_from <= ?1 AND ?1 < l.valid_to "
            "AND +l.branch_id = ?2 LIMIT ?3");
}

TEST(ReadPlanSql, CeilingIsOneAboveTheLimitAndFitsAnSqliteInteger) {
  const std::pair<uint64_t, int64_t> cases[] = {{0, 1},
                                                {5, 6},
                                                {uint64_t(kI64Max) - 1, kI64Max},
                                                {uint64_t(kI64Max), kI64Max},
                                                {uint64_t(kI64Max) + 1, kI64Max},
                                                {kU64Max, kI64Max}};
  for (auto [limit, ceiling] : cases)
    EXPECT_EQ(read_plan_ceiling(limit), ceiling) << limit;
}

// Three edges on main, a branch x with one more of its own.
class ReadPlanStore : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("kb.db");
    clock_ = std::make_shared<FakeClock>(at(kStart));
    db_ = expect_ok(Database::open_with_clock(path_, clock_, no_cadence()));
    for (std::string id : {"a", "b", "c", "d"}) {
      ConceptUpsert concept_row;
      concept_row.id = id;
      concept_row.title = id;
      concept_row.valid_from = std::string(kJan);
      ASSERT_OK(db_->upsert_concept(concept_row));
    }
    for (std::string target : {"b", "c", "d"})
      ASSERT_OK(db_->assert_edge(edge("a", target)));
    expect_ok(db_->fork("x"));
    ASSERT_OK(db_->assert_edge(edge("b", "c", "x")));
  }
  void TearDown() override { EXPECT_TRUE(Database::close(std::move(db_)).has_value()); }

  static EdgeAssertion edge(std::string source, std::string target,
                            std::optional<std::string> branch = std::nullopt) {
    EdgeAssertion e;
    e.source_id = std::move(source);
    e.target_id = std::move(target);
    e.edge_type = "knows";
    e.valid_from = std::string(kJan);
    e.branch = std::move(branch);
    return e;
  }

  TempDir dir_;
  std::string path_;
  std::shared_ptr<FakeClock> clock_;
  std::unique_ptr<Database> db_;
};

TEST_F(ReadPlanStore, TruncationIsReportedExactlyOnEveryLineageShape) {
  struct Case {
    std::optional<std::string> branch;
    std::optional<std::string> recorded;
    size_t rows;  // what the plan selects without a ceiling
  };
  const std::string now = clock_->peek();
  const Case shapes[] = {{std::nullopt, std::nullopt, 3},
                         {"x", std::nullopt, 4},
                         {std::nullopt, now, 3},
                         {"x", now, 4}};
  for (const Case& shape : shapes) {
    for (uint64_t limit : {uint64_t{0}, uint64_t{1}, uint64_t{3}, uint64_t{4}, uint64_t{5},
                           uint64_t(kI64Max), kU64Max}) {
      const EdgeRead read = expect_ok(
          db_->edges(ReadPlan{.branch = shape.branch, .recorded = shape.recorded, .limit = limit}));
      EXPECT_EQ(read.rows.size(), std::min<uint64_t>(limit, shape.rows))
          << shape.branch.value_or("main") << " limit " << limit;
      EXPECT_EQ(read.truncated, limit < shape.rows)
          << shape.branch.value_or("main") << " limit " << limit;
    }
    const EdgeRead all = expect_ok(db_->edges(ReadPlan{.branch = shape.branch}));
    EXPECT_EQ(all.rows.size(), shape.rows);
    EXPECT_FALSE(all.truncated);
  }
}

TEST_F(ReadPlanStore, APlanWithoutAValidInstantTakesExactlyOneStamp) {
  const std::string before = clock_->peek();
  expect_ok(db_->edges(ReadPlan{.branch = "x", .recorded = before}));
  EXPECT_EQ(clock_->peek(), format_timestamp(plus(at(before), 1)));

  const std::string settled = clock_->peek();
  expect_ok(db_->edges(ReadPlan{.valid = std::string(kJan)}));
  expect_ok(db_->query_as_of_edges(kJan, "x"));
  EXPECT_EQ(clock_->peek(), settled);  // a given instant takes none
}

TEST_F(ReadPlanStore, TheLineageIsCheckedBeforeTheReachOfTheHotLog) {
  const std::string early = "2020-01-01T00:00:00.000000Z";
  ASSERT_EQ(expect_ok(db_->edges(ReadPlan{.recorded = early})).rows.size(), 0u);

  // An archive session removed a superseded log row: the hot log no longer tells what
  // was believed before its newest row.
  {
    sql::Connection conn = testing::open_ledger(path_);
    ASSERT_OK(conn.execute("BEGIN IMMEDIATE"));
    ASSERT_OK(conn.execute("CREATE TABLE korvane_archive_session (x)"));
    ASSERT_OK(
        conn.execute("DELETE FROM transaction_log WHERE seq_id = (SELECT MIN(seq_id) FROM "
                     "transaction_log)"));
    ASSERT_OK(conn.execute("DROP TABLE korvane_archive_session"));
    ASSERT_OK(conn.execute("COMMIT"));
  }
  auto unknown = db_->edges(ReadPlan{.branch = "nope", .recorded = early});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(unknown.error().as<errors::UnknownBranch>() != nullptr) << unknown.error().message();

  // The reported instant is the canonical text, whatever form the plan carried.
  auto unreachable = db_->edges(ReadPlan{.branch = "x", .recorded = "2020-01-01T00:00:00Z"});
  ASSERT_FALSE(unreachable.has_value());
  const auto* error = unreachable.error().as<errors::RecordedInstantUnreachable>();
  ASSERT_NE(error, nullptr) << unreachable.error().message();
  EXPECT_EQ(error->ts, early);

  EXPECT_EQ(expect_ok(db_->edges(ReadPlan{.branch = "x", .recorded = clock_->peek()})).rows.size(),
            4u);  // the hot log still reaches its own head
}

// A read at a recorded instant seeks the log per entity and lineage branch, so its cost
// does not grow with the versions each edge has: every plan line that reads the log
// fetches a row by rowid or seeks one entity, except the one seek for the smallest
// entity. Scanning the link rows (the table or its index, by table_name alone) fails,
// with or without the engine's statistics.
TEST_F(ReadPlanStore, RecordedReadsSeekTheLogPerEntity) {
  sql::Connection conn = testing::open_ledger(path_);
  const std::string_view first_entity =
      "SEARCH transaction_log USING COVERING INDEX idx_txlog_fold_partition (table_name=?)";
  auto log_reads_beyond_entities = [&](const ReadPlanShape& shape) {
    auto stmt = expect_ok(conn.prepare("EXPLAIN QUERY PLAN " + read_plan_sql(shape)));
    std::vector<std::string> reads;
    while (expect_ok(stmt.step())) {
      const std::string detail = stmt.column_string(3);
      bool reads_log = false;
      for (std::string_view verb : {"SCAN ", "SEARCH "}) {
        for (std::string_view alias : {"transaction_log ", "newest ", "above "}) {
          reads_log = reads_log || detail.starts_with(std::string(verb) + std::string(alias));
        }
      }
      const bool seeks = detail.find("(rowid=?)") != std::string::npos ||
                         detail.find("entity_id") != std::string::npos;
      if (reads_log && !seeks && detail != first_entity) reads.push_back(detail);
    }
    return reads;
  };
  for (bool analyzed : {false, true}) {
    if (analyzed) ASSERT_OK(conn.execute("ANALYZE"));
    for (const ReadPlanShape& shape : {ReadPlanShape{LineageKind::Unforked, 0, true, false},
                                       ReadPlanShape{LineageKind::Trunk, 0, true, true},
                                       ReadPlanShape{LineageKind::Branch, 2, true, false}}) {
      EXPECT_EQ(log_reads_beyond_entities(shape), std::vector<std::string>{})
          << static_cast<int>(shape.kind) << (analyzed ? " analyzed" : "");
    }
  }
}

// Each entity's seek starts at the seq_id bound: the partition index's range on seq_id
// is part of the search, not a filter applied to rows already fetched, so a read at an
// early instant does not fetch the versions recorded after it.
TEST_F(ReadPlanStore, RecordedSeeksStartAtTheSeqIdBound) {
  sql::Connection conn = testing::open_ledger(path_);
  auto bounded_seeks = [&](const ReadPlanShape& shape) {
    auto stmt = expect_ok(conn.prepare("EXPLAIN QUERY PLAN " + read_plan_sql(shape)));
    int seeks = 0, bounded = 0;
    while (expect_ok(stmt.step())) {
      const std::string detail = stmt.column_string(3);
      if (!detail.starts_with("SEARCH newest ")) continue;
      ++seeks;
      if (detail.find("idx_txlog_fold_partition (table_name=? AND entity_id=? AND branch_id=? "
                      "AND seq_id<?)") != std::string::npos) {
        ++bounded;
      }
    }
    return std::pair{seeks, bounded};
  };
  // A pinned read seeks the log for a current row recorded after its cutoff, and for a
  // nearer branch's such row: both from the bound.
  const ReadPlanShape pinned{LineageKind::Branch, 2, true, false, false, true};
  for (bool analyzed : {false, true}) {
    if (analyzed) ASSERT_OK(conn.execute("ANALYZE"));
    for (const auto& [shape, seeks] :
         {std::pair{ReadPlanShape{LineageKind::Unforked, 0, true, false}, 1},
          {ReadPlanShape{LineageKind::Trunk, 0, true, true}, 1},
          {ReadPlanShape{LineageKind::Branch, 2, true, false}, 1},
          {pinned, 2}}) {
      EXPECT_EQ(bounded_seeks(shape), std::pair(seeks, seeks))
          << static_cast<int>(shape.kind) << (shape.pinned ? " pinned" : "")
          << (analyzed ? " analyzed" : "");
    }
  }
}

// A whole read at a recorded instant takes the links unchanged since from links_current,
// which lacks links rows while a deferred import's window is open (the mirror trigger
// away, the import's record in the file): the read then folds the log, and answers what
// the log says either way.
TEST_F(ReadPlanStore, RecordedReadsFoldTheLogWhileAnImportWindowIsOpen) {
  struct Window {
    const char* name;
    bool recorded;  // the import's record is in the file
    bool mirror;    // the trigger is back (the record stays until the rows are re-derived)
  };
  const Window windows[] = {{"mirror away", false, false},
                            {"import recorded, mirror away", true, false},
                            {"import recorded, mirror back", true, true}};
  for (const Window& window : windows) {
    TempDir dir;
    const std::string path = dir.file("w.db");
    auto clock = std::make_shared<FakeClock>(at(kStart));
    auto db = expect_ok(Database::open_with_clock(path, clock, no_cadence()));
    for (std::string id : {"a", "b", "c"}) {
      ConceptUpsert concept_row;
      concept_row.id = id;
      concept_row.title = id;
      concept_row.valid_from = std::string(kJan);
      ASSERT_OK(db->upsert_concept(concept_row));
    }
    ASSERT_OK(db->assert_edge(edge("a", "b")));
    expect_ok(db->fork("x"));
    const std::string before = clock->peek();
    {
      // What an import's chunk writes inside the window: a links row (logged by its
      // trigger) that links_current does not get.
      sql::Connection conn = testing::open_ledger(path);
      std::string mirror;
      {
        auto trigger = expect_ok(
            conn.prepare("SELECT sql FROM sqlite_master WHERE name = 'trg_links_current_sync'"));
        ASSERT_TRUE(expect_ok(trigger.step()));
        mirror = trigger.column_string(0);
      }
      ASSERT_OK(conn.execute("BEGIN IMMEDIATE"));
      if (window.recorded) {
        ASSERT_OK(conn.execute(
            "CREATE TABLE korvane_deferred_import (import_id INTEGER PRIMARY KEY, owner TEXT)"));
        ASSERT_OK(conn.execute("INSERT INTO korvane_deferred_import (owner) VALUES (NULL)"));
      }
      ASSERT_OK(conn.execute("DROP TRIGGER trg_links_current_sync"));
      ASSERT_OK(conn.execute(
          "INSERT INTO links (source_id, target_id, edge_type, valid_from, recorded_at, "
          "branch_id) VALUES ('a', 'c', 'knows', '" +
          std::string(kJan) + "', '" + format_timestamp(plus(at(before), 5)) + "', 'main')"));
      if (window.mirror) ASSERT_OK(conn.execute(mirror));
      ASSERT_OK(conn.execute("COMMIT"));
    }
    const std::string later = format_timestamp(plus(at(before), 10));
    for (const std::optional<std::string>& branch :
         {std::optional<std::string>(), std::optional<std::string>("x")}) {
      const size_t rows = branch ? 1 : 2;  // x was cut before the import's row
      EXPECT_EQ(expect_ok(db->edges(ReadPlan{.branch = branch, .recorded = later})).rows.size(),
                rows)
          << window.name << " " << branch.value_or("main");
      EXPECT_EQ(expect_ok(db->edges(ReadPlan{.branch = branch, .recorded = before})).rows.size(),
                1u)
          << window.name << " " << branch.value_or("main");
    }
    EXPECT_TRUE(Database::close(std::move(db)).has_value());
  }
}

// A whole read of a branch at its head reads each lineage branch's rows from the
// lineage-cut index, and tests a root row against the nearer branches through one list
// built once per statement: a list rebuilt per row, a scan of the table or a Bloom filter
// over it would make the read cost a multiple of the same read on the root. A read under
// a small ceiling builds no list (its fixed cost is more than the few rows' tests).
// An archive at a cutoff moves a closed link whole, current row included, and keeps its
// newest log row hot (nothing superseded it, so the gap mark stays clear): a read at an
// instant before the archive still shows the link, as the log says, and asked after it.
TEST_F(ReadPlanStore, RecordedReadsKeepALinkAnArchiveMovedWhole) {
  EdgeAssertion closed = edge("b", "d");
  closed.valid_to = "2024-02-01T00:00:00.000000Z";
  ASSERT_OK(db_->assert_edge(closed));
  const std::string before = clock_->peek();
  const ReadPlan plan{.valid = std::string(kJan), .recorded = before};
  ASSERT_EQ(expect_ok(db_->edges(plan)).rows.size(), 4u);
  const ArchiveReport moved = expect_ok(db_->archive(clock_->peek()));
  ASSERT_EQ(moved.links_archived, 1u);
  EXPECT_EQ(expect_ok(db_->edges(ReadPlan{.valid = std::string(kJan)})).rows.size(), 3u);
  EXPECT_EQ(expect_ok(db_->edges(plan)).rows.size(), 4u);
  EXPECT_EQ(expect_ok(db_->edges(ReadPlan{
                          .branch = "x", .valid = std::string(kJan), .recorded = clock_->peek()}))
                .rows.size(),
            4u);  // x was cut before the closed link
}

TEST_F(ReadPlanStore, HeadReadsBuildTheNearerSourcesOnce) {
  sql::Connection conn = testing::open_ledger(path_);
  for (bool analyzed : {false, true}) {
    if (analyzed) ASSERT_OK(conn.execute("ANALYZE"));
    for (size_t ancestry : {size_t{2}, size_t{5}}) {
      for (auto [limited, few] : {std::pair{false, false}, {true, false}, {true, true}}) {
        const std::string what = std::to_string(ancestry) + (limited ? " limited" : "") +
                                 (few ? " few" : "") + (analyzed ? " analyzed" : "");
        auto stmt = expect_ok(conn.prepare(
            "EXPLAIN QUERY PLAN " +
            read_plan_sql(ReadPlanShape{LineageKind::Branch, ancestry, false, limited, few})));
        bool lists = false;
        while (expect_ok(stmt.step())) {
          const std::string detail = stmt.column_string(3);
          EXPECT_FALSE(detail.starts_with("CORRELATED LIST SUBQUERY") ||
                       detail.starts_with("BLOOM FILTER") || detail.starts_with("SCAN lc") ||
                       detail.starts_with("SCAN x") || detail.starts_with("SCAN links_current") ||
                       detail.starts_with("MATERIALIZE visible"))
              << what << ": " << detail;
          lists = lists || detail.starts_with("LIST SUBQUERY");
        }
        EXPECT_EQ(lists, !few) << what;
      }
    }
  }
}

TEST_F(ReadPlanStore, RefusesMalformedInstantsBeforeTakingAStamp) {
  const std::string before = clock_->peek();
  for (const ReadPlan& plan :
       {ReadPlan{.valid = "yesterday"}, ReadPlan{.recorded = "2024-01-01"}}) {
    auto refused = db_->edges(plan);
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().as<errors::InvalidTimestamp>() != nullptr)
        << refused.error().message();
  }
  EXPECT_FALSE(db_->query_as_of_edges("soon", std::nullopt).has_value());
  EXPECT_EQ(clock_->peek(), before);  // a refused plan consumed no stamp
}

}  // namespace
}  // namespace korvane::temporal
