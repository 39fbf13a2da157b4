// The chunked links_current repair, its steps driven by hand on a real write actor: the
// copy's step counts, the catch-up of writes made between steps, the swap's objects and
// its rollback, the refusals (archive sessions moved, a step of a superseded rebuild, a
// swap of an unfinished copy) and left-over shadow tables, the actor's own and others'.
#include "integrity/shadow_rebuild.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <string>
#include <vector>

#include "database.h"
#include "integrity/audit.h"
#include "integrity/current_links_sql.h"
#include "sql/fault_injection.h"
#include "sql/statement.h"
#include "sql/transaction.h"
#include "support/actor_harness.h"
#include "support/ledger_rows.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace korvane {
namespace {

using testing::ActorHarness;
using testing::count_rows;
using testing::expect_ok;
using testing::kJan;
using testing::rows_as_text;

// "s0000".."s{n-1}", in byte order.
std::string source_name(int i) {
  std::string digits = std::to_string(i);
  return "s" + std::string(4 - digits.size(), '0') + digits;
}

std::vector<std::string> all_current_rows(const sql::Connection& conn) {
  return rows_as_text(conn,
                      "SELECT * FROM links_current ORDER BY source_id, target_id, edge_type, "
                      "valid_from, branch_id");
}

// The shadow tables in the file, of any owner.
std::vector<std::string> shadow_names(const sql::Connection& conn) {
  return rows_as_text(conn,
                      "SELECT name FROM sqlite_master WHERE type = 'table' AND name LIKE "
                      "'links\\_current\\_shadow%' ESCAPE '\\' ORDER BY name");
}

bool shadow_exists(const sql::Connection& conn) {
  return shadow_names(conn).size() == 1;
}

// The one shadow table's name (the harness actor's own).
std::string the_shadow(const sql::Connection& conn) {
  const std::vector<std::string> names = shadow_names(conn);
  EXPECT_EQ(names.size(), 1u);
  std::string name = names.empty() ? std::string(kUnownedShadowTable) : names.front();
  if (!name.empty() && name.back() == '|') name.pop_back();  // rows_as_text's separator
  return name;
}

// links_current's indexes (with the table they index) and the two triggers that name it.
std::vector<std::string> current_objects(const sql::Connection& conn) {
  return rows_as_text(
      conn,
      "SELECT type, name, tbl_name FROM sqlite_master WHERE name LIKE 'idx_lc_%' OR "
      "name IN ('trg_links_current_sync', 'trg_links_single_open') ORDER BY name");
}

const std::vector<std::string> kCurrentObjects = {
    "index|idx_lc_lineage_cut|links_current|",     "index|idx_lc_open_interval|links_current|",
    "index|idx_lc_traversal_cover|links_current|", "trigger|trg_links_current_sync|links|",
    "trigger|trg_links_single_open|links|",
};

// A store on a real actor, with the steps as the driver sends them.
struct ShadowStore {
  // Concept "t" and `sources` concepts s0000.., each with one open edge to "t", written
  // in one transaction on the test's connection, stamped before any actor stamp.
  void seed(int sources) {
    const sql::Connection& conn = harness.ledger();
    auto transaction =
        expect_ok(sql::Transaction::begin(conn, sql::Transaction::Behavior::kImmediate));
    testing::ConceptRow target{.id = "t", .title = "t", .recorded_at = testing::stamp(1)};
    ASSERT_OK(testing::upsert_concept(conn, target));
    for (int i = 0; i < sources; ++i) {
      testing::ConceptRow row{
          .id = source_name(i), .title = "s", .recorded_at = testing::stamp(2 + 2 * i)};
      ASSERT_OK(testing::upsert_concept(conn, row));
      testing::LinkRow link{
          .source_id = source_name(i), .target_id = "t", .recorded_at = testing::stamp(3 + 2 * i)};
      ASSERT_OK(testing::insert_link(conn, link));
    }
    ASSERT_OK(transaction.commit());
  }

  Result<ShadowStarted> start() { return harness.ask(commands::ShadowStart{}); }
  Result<ShadowBuilt> build(const ShadowStarted& started, std::optional<std::string> cursor) {
    return harness.ask(commands::ShadowBuild{started.generation, std::move(cursor)});
  }
  Result<ShadowSwapped> swap(const ShadowStarted& started) {
    return harness.ask(
        commands::ShadowSwap{started.generation, started.watermark, started.archive_sessions});
  }
  // Build steps until the copy is complete; the number of steps taken.
  int build_all(const ShadowStarted& started) {
    std::optional<std::string> cursor;
    int steps = 0;
    do {
      ++steps;
      cursor = expect_ok(build(started, std::move(cursor))).next;
    } while (cursor);
    return steps;
  }
  int64_t shadow_sources() {
    return count_rows(harness.ledger(),
                      "SELECT COUNT(DISTINCT source_id) FROM " + the_shadow(harness.ledger()));
  }

  testing::TempDir dir;
  ActorHarness harness{dir.file("ledger.db")};
};

class ShadowRebuild : public ::testing::Test, protected ShadowStore {};

TEST_F(ShadowRebuild, EmptyLinksSwapsInAnEmptyTableWithItsObjects) {
  const ShadowStarted started = expect_ok(start());
  EXPECT_EQ(started.watermark, kEmptyLinksWatermark);
  EXPECT_EQ(started.archive_sessions, 0u);
  EXPECT_FALSE(expect_ok(build(started, std::nullopt)).next);
  EXPECT_EQ(expect_ok(swap(started)).rows, 0u);

  EXPECT_EQ(current_objects(harness.ledger()), kCurrentObjects);
  EXPECT_FALSE(shadow_exists(harness.ledger()));
  EXPECT_EQ(count_rows(harness.ledger(), "SELECT COUNT(*) FROM links_current"), 0);
}

TEST(ShadowRebuildSteps, EachBuildCopiesAtMostTheBatchOfSources) {
  struct Case {
    int sources;
    std::vector<int64_t> copied_after_each;  // distinct sources in the shadow per Build
  };
  const Case cases[] = {
      {256, {256, 256}},
      {257, {256, 257, 257}},
      {600, {256, 512, 600, 600}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sources);
    ShadowStore f;
    f.seed(c.sources);
    const ShadowStarted started = expect_ok(f.start());
    EXPECT_EQ(started.watermark, testing::stamp(3 + 2 * (c.sources - 1)));
    std::optional<std::string> cursor;
    std::vector<int64_t> copied;
    do {
      const ShadowBuilt built = expect_ok(f.build(started, cursor));
      if (built.next) {
        // The cursor is the largest id the step copied.
        EXPECT_EQ(*built.next,
                  source_name(std::min(c.sources, static_cast<int>(copied.size() + 1) * 256) - 1));
      }
      cursor = built.next;
      copied.push_back(f.shadow_sources());
    } while (cursor);
    EXPECT_EQ(copied, c.copied_after_each);
    EXPECT_EQ(expect_ok(f.swap(started)).rows, static_cast<uint64_t>(c.sources));
    ASSERT_OK(audit_current(f.harness.ledger()));
  }
}

// A step is bounded by rows: a source with many links is a step of its own (whole
// sources only), and sources with one link each go 256 to a step.
TEST(ShadowRebuildSteps, ASourceWithManyLinksIsAStepOfItsOwn) {
  ShadowStore f;
  f.seed(300);
  {
    const sql::Connection& conn = f.harness.ledger();
    auto transaction =
        expect_ok(sql::Transaction::begin(conn, sql::Transaction::Behavior::kImmediate));
    for (int i = 0; i < 400; ++i) {
      testing::LinkRow link{.source_id = source_name(0),
                            .target_id = "t",
                            .edge_type = "e" + std::to_string(i),
                            .recorded_at = testing::stamp(1000 + i)};
      ASSERT_OK(testing::insert_link(conn, link));
    }
    ASSERT_OK(transaction.commit());
  }
  const ShadowStarted started = expect_ok(f.start());
  std::optional<std::string> cursor;
  std::vector<int64_t> copied;
  do {
    cursor = expect_ok(f.build(started, cursor)).next;
    copied.push_back(f.shadow_sources());
  } while (cursor);
  EXPECT_EQ(copied, (std::vector<int64_t>{1, 257, 300, 300}));
  EXPECT_EQ(expect_ok(f.swap(started)).rows, 700u);
  ASSERT_OK(audit_current(f.harness.ledger()));
}

// Writes between the steps, into ranges already copied and ranges still to come, and
// between the last Build and the Swap, are all in links_current after the swap.
TEST_F(ShadowRebuild, WritesBetweenStepsAreCaughtUp) {
  seed(300);
  harness.seed_concepts({"u"});
  const ShadowStarted started = expect_ok(start());
  auto first = expect_ok(build(started, std::nullopt));
  ASSERT_EQ(first.next, source_name(255));

  // s0000 was copied: a new edge; s0001 was copied: its edge retired; s0290 not yet.
  EdgeAssertion added{.source_id = source_name(0),
                      .target_id = "u",
                      .edge_type = "rel",
                      .valid_from = std::string(kJan)};
  ASSERT_OK(harness.assert_edge(added));
  ASSERT_OK(harness.retire(source_name(1), "t", "relates_to", std::string(kJan),
                           "2024-06-01T00:00:00.000000Z"));
  EdgeAssertion later = added;
  later.source_id = source_name(290);
  ASSERT_OK(harness.assert_edge(later));

  std::optional<std::string> cursor = first.next;
  while (cursor)
    cursor = expect_ok(build(started, cursor)).next;
  EdgeAssertion last = added;
  last.source_id = source_name(5);
  last.weight = 0.25;
  ASSERT_OK(harness.assert_edge(last));

  const uint64_t rows = expect_ok(swap(started)).rows;
  EXPECT_EQ(rows, 303u);
  const sql::Connection& conn = harness.ledger();
  ASSERT_OK(audit_current(conn));
  EXPECT_EQ(rows_as_text(conn, "SELECT valid_to FROM links_current WHERE source_id = 's0001'"),
            std::vector<std::string>{"2024-06-01T00:00:00.000000Z|"});
  EXPECT_EQ(count_rows(conn, "SELECT COUNT(*) FROM links_current WHERE target_id = 'u'"), 3);
  EXPECT_EQ(rows_as_text(conn,
                         "SELECT weight FROM links_current WHERE source_id = 's0005' AND "
                         "target_id = 'u'"),
            std::vector<std::string>{"0.25|"});
}

// After a swap the table is the schema's again: the sync trigger keeps it, and the
// single-open rule still refuses a second open interval.
TEST_F(ShadowRebuild, TriggersWorkOnTheSwappedTable) {
  seed(3);
  const ShadowStarted started = expect_ok(start());
  build_all(started);
  ASSERT_OK(swap(started));

  EdgeAssertion second_open{.source_id = source_name(0),
                            .target_id = "t",
                            .edge_type = "relates_to",
                            .valid_from = "2024-02-01T00:00:00.000000Z"};
  auto refused = harness.assert_edge(second_open);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ErrorKind::SingleOpenViolation) << refused.error().message();

  EdgeAssertion added{.source_id = source_name(1),
                      .target_id = source_name(2),
                      .edge_type = "rel",
                      .valid_from = std::string(kJan)};
  ASSERT_OK(harness.assert_edge(added));
  EXPECT_EQ(count_rows(harness.ledger(), "SELECT COUNT(*) FROM links_current"), 4);
  ASSERT_OK(audit_current(harness.ledger()));
}

// A session that moved link rows, committed after Start by this handle or any process,
// counts in the file and abandons the swap: the shadow goes, and links_current (here
// with a row deleted, which a swap would have restored) stays. The handle's own count
// of archive jobs moving alone (a job that moved no link row) abandons nothing.
TEST(ShadowRebuildSessions, OnlyASessionThatMovedLinkRowsInterruptsTheSwap) {
  struct Case {
    const char* name;
    bool counted_in_file;
  };
  for (const Case& c : {Case{"a session that moved link rows", true},
                        Case{"an archive job of this handle that moved none", false}}) {
    SCOPED_TRACE(c.name);
    ShadowStore f;
    const sql::Connection& conn = f.harness.ledger();
    f.seed(10);
    ASSERT_OK(conn.execute("DELETE FROM links_current WHERE source_id = 's0003'"));
    const auto before = all_current_rows(conn);
    const ShadowStarted started = expect_ok(f.start());
    f.build_all(started);
    f.harness.metrics().committed_archive_sessions.fetch_add(1);
    if (c.counted_in_file) {
      // What every session does in the transaction that moves link rows.
      auto transaction =
          expect_ok(sql::Transaction::begin(conn, sql::Transaction::Behavior::kImmediate));
      ASSERT_OK(note_archive_session(conn));
      ASSERT_OK(transaction.commit());
    }

    auto swapped = f.swap(started);
    if (!c.counted_in_file) {
      ASSERT_TRUE(swapped.has_value()) << swapped.error().message();
      EXPECT_EQ(swapped->rows, 10u);
      continue;
    }
    ASSERT_FALSE(swapped.has_value());
    const auto* error = swapped.error().as<errors::RebuildInterrupted>();
    ASSERT_NE(error, nullptr) << swapped.error().message();
    EXPECT_EQ(error->reason,
              "1 archive session(s) committed during the shadow build; their deletions are "
              "invisible to a catch-up keyed on recorded_at. Re-run rebuild_current_chunked.");
    EXPECT_FALSE(shadow_exists(conn));
    EXPECT_EQ(all_current_rows(conn), before);
    EXPECT_EQ(current_objects(conn), kCurrentObjects);

    // A new rebuild reads the new count and goes through.
    const ShadowStarted again = expect_ok(f.start());
    f.build_all(again);
    EXPECT_EQ(expect_ok(f.swap(again)).rows, 10u);
  }
}

// Two rebuilds whose steps interleave: once the second has started, every step of the
// first is refused and touches nothing of the second, which completes.
TEST_F(ShadowRebuild, StepsOfASupersededRebuildAreRefused) {
  seed(600);
  const ShadowStarted first = expect_ok(start());
  auto first_built = expect_ok(build(first, std::nullopt));
  const ShadowStarted second = expect_ok(start());
  EXPECT_GT(second.generation, first.generation);
  auto second_built = expect_ok(build(second, std::nullopt));
  EXPECT_EQ(shadow_sources(), 256);

  auto refuse = [](const auto& result, std::string_view step) {
    ASSERT_FALSE(result.has_value()) << step;
    EXPECT_EQ(result.error().kind(), ErrorKind::RebuildInterrupted) << step;
    EXPECT_NE(result.error().message().find("a later chunked rebuild started"), std::string::npos)
        << result.error().message();
  };
  refuse(build(first, first_built.next), "build");
  refuse(swap(first), "swap");
  EXPECT_EQ(shadow_sources(), 256) << "the refused steps copied or dropped something";

  // The second cannot swap an unfinished copy either.
  auto early = swap(second);
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error().kind(), ErrorKind::RebuildInterrupted);
  EXPECT_TRUE(shadow_exists(harness.ledger()));

  std::optional<std::string> cursor = second_built.next;
  while (cursor)
    cursor = expect_ok(build(second, cursor)).next;
  EXPECT_EQ(expect_ok(swap(second)).rows, 600u);
  ASSERT_OK(audit_current(harness.ledger()));
  // Done is done: the swapped rebuild has no table left to act on.
  EXPECT_EQ(swap(second).error().kind(), ErrorKind::RebuildInterrupted);
}

// A Start replaces its own actor's left-over shadow table and leaves every other
// owner's alone: a table of another handle's live rebuild, and the one name of a
// release before owners (open's repair judges those).
TEST_F(ShadowRebuild, StartReplacesOnlyItsOwnLeftOverShadowTable) {
  seed(5);
  const sql::Connection& conn = harness.ledger();
  (void)expect_ok(start());
  const std::string own = the_shadow(conn);
  ASSERT_OK(conn.execute(
      "INSERT INTO " + own +
      " VALUES ('ghost', 't', 'rel', '2024-01-01T00:00:00.000000Z', "
      "'9999-12-31T23:59:59.999999Z', 1.0, '{}', '2024-01-01T00:00:00.000000Z', 'main')"));
  const std::string others[] = {std::string(kUnownedShadowTable),
                                shadow_table_name(0x123456789abcdefULL)};
  for (const std::string& other : others) {
    ASSERT_OK(conn.execute(shadow_table_ddl(other)));
  }
  const ShadowStarted started = expect_ok(start());
  EXPECT_EQ(count_rows(conn, "SELECT COUNT(*) FROM " + own), 0);
  build_all(started);
  EXPECT_EQ(expect_ok(swap(started)).rows, 5u);
  ASSERT_OK(audit_current(conn));
  EXPECT_EQ(shadow_names(conn), (std::vector<std::string>{others[0] + "|", others[1] + "|"}));
}

// Open judges each shadow table by its owner: a live rebuild's (this harness's actor,
// whose steps go on after the open) stays; one whose owner is gone and the one name of a
// release before owners go, with a note in the log.
TEST_F(ShadowRebuild, OpenDropsOnlyTheShadowTablesOfOwnersThatAreGone) {
  seed(300);
  const sql::Connection& conn = harness.ledger();
  const ShadowStarted started = expect_ok(start());
  std::optional<std::string> cursor = expect_ok(build(started, std::nullopt)).next;
  const std::string live = the_shadow(conn);
  for (const std::string& gone :
       {shadow_table_name(0x2468aceULL), std::string(kUnownedShadowTable)}) {
    ASSERT_OK(conn.execute(shadow_table_ddl(gone)));
  }
  testing::LogCapture logs;
  auto other = expect_ok(Database::open_tuned(dir.file("ledger.db"), testing::no_cadence()));
  ASSERT_OK(Database::close(std::move(other)));
  EXPECT_EQ(shadow_names(conn), std::vector<std::string>{live + "|"});
  EXPECT_EQ(logs.matching(LogLevel::kInfo, "dropped 2 links_current shadow table(s)").size(), 1u);
  EXPECT_EQ(logs.matching(LogLevel::kWarn, "").size(), 0u);

  while (cursor)
    cursor = expect_ok(build(started, cursor)).next;
  EXPECT_EQ(expect_ok(swap(started)).rows, 300u);
  ASSERT_OK(audit_current(conn));
}

// A swap that fails half way (here at its second index) rolls back whole: the old table
// with its objects, and the shadow, are as they were; a new rebuild then succeeds.
TEST_F(ShadowRebuild, AFailedSwapLeavesEverythingAsItWas) {
  seed(20);
  ASSERT_OK(harness.ledger().execute("DELETE FROM links_current WHERE source_id = 's0007'"));
  const auto before = all_current_rows(harness.ledger());
  const ShadowStarted started = expect_ok(start());
  build_all(started);
  const std::string shadow = the_shadow(harness.ledger());
  const int64_t shadow_rows = count_rows(harness.ledger(), "SELECT COUNT(*) FROM " + shadow);

  // The swap's writes: catch-up delete and insert, two trigger drops, the table drop,
  // the rename, then the indexes.
  sql::TEST_arm_fault({sql::FaultSite::Step, 8, SQLITE_FULL, dir.file("ledger.db"), true});
  auto failed = swap(started);
  EXPECT_EQ(sql::TEST_pending_faults(), 0u);
  sql::TEST_disarm_faults();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), ErrorKind::Engine) << failed.error().message();
  EXPECT_EQ(all_current_rows(harness.ledger()), before);
  EXPECT_EQ(current_objects(harness.ledger()), kCurrentObjects);
  EXPECT_EQ(count_rows(harness.ledger(), "SELECT COUNT(*) FROM " + shadow), shadow_rows);

  const ShadowStarted again = expect_ok(start());
  build_all(again);
  EXPECT_EQ(expect_ok(swap(again)).rows, 20u);
  ASSERT_OK(audit_current(harness.ledger()));
}

}  // namespace
}  // namespace korvane
