// The chunked links_current repair, its steps driven by hand on a real write actor: the
// ranges' bounds (by rows of either table, a source with many links split), drift of
// every kind repaired across range boundaries and above the last key of `links`, a key
// that is not text refused, writes
// between steps kept, two rebuilds interleaving, the table's objects laid again, a
// failed step rolled back whole, and the shadow tables earlier releases left.
#include "integrity/chunked_rebuild.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <string>
#include <vector>

#include "database.h"
#include "integrity/audit.h"
#include "integrity/current_links_sql.h"
#include "schema/ddl.h"
#include "sql/fault_injection.h"
#include "sql/statement.h"
#include "sql/transaction.h"
#include "support/actor_harness.h"
#include "support/ledger_rows.h"
#include "support/log_capture.h"
#include "support/test_support.h"
#include "util/owner_lock.h"

namespace korvane {
namespace {

using testing::ActorHarness;
using testing::count_rows;
using testing::expect_ok;
using testing::kJan;
using testing::rows_as_text;

// "s0000".."s{n-1}" (or another prefix), in byte order.
std::string numbered(std::string_view prefix, int i) {
  std::string digits = std::to_string(i);
  return std::string(prefix) + std::string(4 - digits.size(), '0') + digits;
}
std::string source_name(int i) {
  return numbered("s", i);
}

std::vector<std::string> all_current_rows(const sql::Connection& conn) {
  return rows_as_text(conn,
                      "SELECT * FROM links_current ORDER BY source_id, target_id, edge_type, "
                      "valid_from, branch_id");
}

// links_current's indexes and the two triggers that name it, with their texts.
std::vector<std::string> current_objects(const sql::Connection& conn) {
  return rows_as_text(conn,
                      "SELECT name, sql FROM sqlite_master WHERE name LIKE 'idx_lc_%' OR "
                      "name IN ('trg_links_current_sync', 'trg_links_single_open') ORDER BY name");
}

// The same as a fresh file of the schema lays them.
std::vector<std::string> schema_objects() {
  testing::TempDir dir;
  const sql::Connection fresh = testing::open_ledger(dir.file("fresh.db"));
  return current_objects(fresh);
}

// A store on a real actor, with the steps as the driver sends them.
struct RebuildStore {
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

  Result<RangeRederived> step(std::optional<IntervalKey> after) {
    return harness.ask(commands::RederiveRange{std::move(after)});
  }
  // Range steps from `after` until every key is exact; the cursor of each step.
  std::vector<std::optional<IntervalKey>> steps_from(std::optional<IntervalKey> after) {
    std::vector<std::optional<IntervalKey>> cursors;
    do {
      after = expect_ok(step(std::move(after))).next;
      cursors.push_back(after);
    } while (after);
    return cursors;
  }
  uint64_t finish() { return expect_ok(harness.ask(commands::FinishRebuild{})); }
  uint64_t rebuild() {
    steps_from(std::nullopt);
    return finish();
  }
  void execute(const std::string& text) { ASSERT_OK(harness.ledger().execute(text)); }

  testing::TempDir dir;
  ActorHarness harness{dir.file("ledger.db")};
};

class ChunkedRebuild : public ::testing::Test, protected RebuildStore {};

// The key of source s<i>'s one edge as seed lays it.
IntervalKey seeded_key(int i) {
  return {source_name(i), "t", "relates_to", std::string(kJan)};
}

TEST_F(ChunkedRebuild, EmptyLinksTakesOneStepAndKeepsTheTableWithItsObjects) {
  EXPECT_FALSE(expect_ok(step(std::nullopt)).next);
  EXPECT_EQ(finish(), 0u);
  EXPECT_EQ(current_objects(harness.ledger()), schema_objects());
  EXPECT_EQ(count_rows(harness.ledger(), "SELECT COUNT(*) FROM links_current"), 0);
}

// A step's range ends at the kRebuildStepRows-th key above its cursor: a source with
// many links is split across steps, and the last step finds nothing. Each run starts
// from an empty links_current, which the steps fill.
TEST(ChunkedRebuildSteps, EachStepTakesAtMostTheBatchOfRows) {
  struct Case {
    const char* name;
    int sources;    // seeded, one link each
    int hub_links;  // links of one more source, "h", to "t", edge types e0000..
    std::vector<std::optional<IntervalKey>> cursors;
  };
  auto hub_key = [](int i) { return IntervalKey{"h", "t", numbered("e", i), std::string(kJan)}; };
  const Case cases[] = {
      {"256 keys", 256, 0, {seeded_key(255), std::nullopt}},
      {"257 keys", 257, 0, {seeded_key(255), seeded_key(256), std::nullopt}},
      {"one source of 600 links", 0, 600, {hub_key(255), hub_key(511), hub_key(599), std::nullopt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RebuildStore f;
    f.seed(c.sources);
    const sql::Connection& conn = f.harness.ledger();
    if (c.hub_links > 0) {
      testing::ConceptRow hub{.id = "h", .title = "h", .recorded_at = testing::stamp(5000)};
      ASSERT_OK(testing::upsert_concept(conn, hub));
      for (int i = 0; i < c.hub_links; ++i) {
        testing::LinkRow link{.source_id = "h",
                              .target_id = "t",
                              .edge_type = numbered("e", i),
                              .recorded_at = testing::stamp(5001 + i)};
        ASSERT_OK(testing::insert_link(conn, link));
      }
    }
    f.execute("DELETE FROM links_current");
    EXPECT_EQ(f.steps_from(std::nullopt), c.cursors);
    EXPECT_EQ(f.finish(), static_cast<uint64_t>(c.sources + c.hub_links));
    ASSERT_OK(audit_current(conn));
  }
}

// A step that checks first takes the write lock only for a range that differs: here
// another connection holds the lock throughout, and the steps over ranges that agree go
// through all the same. Each step says whether it took the lock and found drift.
TEST_F(ChunkedRebuild, ARangeThatAgreesTakesNoWriteLock) {
  seed(600);
  execute("DELETE FROM links_current WHERE source_id = 's0300'");
  auto first = expect_ok(step(std::nullopt));
  EXPECT_EQ(first.next, seeded_key(255));
  EXPECT_FALSE(first.locked || first.differed);
  {
    const sql::Connection other = testing::open_ledger(dir.file("ledger.db"));
    auto held = expect_ok(sql::Transaction::begin(other, sql::Transaction::Behavior::kImmediate));
    testing::LinkRow link{.source_id = "s0001",
                          .target_id = "t",
                          .edge_type = "held",
                          .recorded_at = testing::stamp(9000)};
    ASSERT_OK(testing::insert_link(other, link));
    auto clean = expect_ok(step(seeded_key(511)));
    EXPECT_EQ(clean.next, seeded_key(599));
    EXPECT_FALSE(clean.locked);
    ASSERT_OK(held.commit());
  }
  auto repaired = expect_ok(step(first.next));
  EXPECT_TRUE(repaired.locked && repaired.differed);
  auto unchecked = expect_ok(harness.ask(commands::RederiveRange{first.next, false}));
  EXPECT_TRUE(unchecked.locked);
  EXPECT_FALSE(unchecked.differed);
  EXPECT_EQ(finish(), 601u);
  ASSERT_OK(audit_current(harness.ledger()));
}

// Stale, missing and surplus rows on both sides of the first two ranges' bounds (s0255,
// s0511), a surplus row on another branch of a seeded key and one between two keys, and
// 300 surplus rows above the last key of links, which take steps of their own: all
// repaired. Rows that already agreed are left as they were.
TEST_F(ChunkedRebuild, DriftIsRepairedAcrossRangeBoundsAndAboveTheLastKey) {
  seed(600);
  ASSERT_OK(testing::fork_branch(harness.ledger(), "side", "main", testing::stamp(5000)));
  const std::string untouched =
      "SELECT rowid FROM links_current WHERE source_id IN ('s0001', 's0400', 's0599') "
      "ORDER BY source_id";
  const auto rowids = rows_as_text(harness.ledger(), untouched);
  execute("UPDATE links_current SET weight = 9.0 WHERE source_id IN ('s0255', 's0256')");
  execute("DELETE FROM links_current WHERE source_id IN ('s0511', 's0512')");
  const std::string surplus =
      "INSERT INTO links_current VALUES ('%s', 't', 'relates_to', '%s', "
      "'9999-12-31T23:59:59.999999Z', 1.0, '{}', '2024-01-01T00:00:00.000000Z', '%s')";
  auto add_surplus = [&](const std::string& source, std::string_view from,
                         std::string_view branch) {
    std::string text = surplus;
    for (std::string_view part : {std::string_view(source), from, branch}) {
      text.replace(text.find("%s"), 2, part);
    }
    execute(text);
  };
  add_surplus("s0300", kJan, "side");
  add_surplus("s0100", "2023-01-01T00:00:00.000000Z", "main");
  for (int i = 0; i < 300; ++i)
    add_surplus(numbered("z", i), kJan, "main");
  EXPECT_EQ(expect_ok(measure_current_drift(harness.ledger())), 2u * 2 + 2 + 2 + 300);

  EXPECT_EQ(rebuild(), 600u);
  ASSERT_OK(audit_current(harness.ledger()));
  EXPECT_EQ(rows_as_text(harness.ledger(), untouched), rowids);
}

// A key that is not text (a blob, which only a writer outside this system could store)
// sorts above every text: the steps reach it and end with an error naming it, rather
// than pass it over and report a table they never made exact.
TEST_F(ChunkedRebuild, AKeyThatIsNotTextEndsTheStepsWithAnError) {
  seed(3);
  execute(
      "INSERT INTO links_current VALUES (X'00', 't', 'relates_to', '2024-01-01T00:00:00.000000Z', "
      "'9999-12-31T23:59:59.999999Z', 1.0, '{}', '2024-01-01T00:00:00.000000Z', 'main')");
  auto first = expect_ok(step(std::nullopt));
  ASSERT_EQ(first.next, seeded_key(2));
  auto refused = step(first.next);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ErrorKind::Engine);
  EXPECT_NE(refused.error().message().find("an interval key that is not text"), std::string::npos)
      << refused.error().message();
}

// Writes between the steps, into ranges already re-derived, the range in progress and
// ranges still to come, above every key so far, and between the last range step and
// the finish, are all in links_current at the end, exactly.
TEST_F(ChunkedRebuild, WritesBetweenStepsAreKept) {
  seed(600);
  harness.seed_concepts({"u", "zz"});
  auto first = expect_ok(step(std::nullopt));
  ASSERT_EQ(first.next, seeded_key(255));

  EdgeAssertion added{.source_id = source_name(0),
                      .target_id = "u",
                      .edge_type = "rel",
                      .valid_from = std::string(kJan)};
  ASSERT_OK(harness.assert_edge(added));
  ASSERT_OK(harness.retire(source_name(1), "t", "relates_to", std::string(kJan),
                           "2024-06-01T00:00:00.000000Z"));
  EdgeAssertion later = added;
  later.source_id = source_name(590);
  ASSERT_OK(harness.assert_edge(later));
  EdgeAssertion above = added;
  above.source_id = "zz";
  ASSERT_OK(harness.assert_edge(above));
  auto second = expect_ok(step(first.next));
  ASSERT_OK(harness.retire(source_name(300), "t", "relates_to", std::string(kJan),
                           "2024-07-01T00:00:00.000000Z"));
  steps_from(second.next);
  EdgeAssertion last = added;
  last.source_id = source_name(5);
  last.weight = 0.25;
  ASSERT_OK(harness.assert_edge(last));

  EXPECT_EQ(finish(), 604u);
  const sql::Connection& conn = harness.ledger();
  ASSERT_OK(audit_current(conn));
  EXPECT_EQ(rows_as_text(conn,
                         "SELECT source_id, valid_to FROM links_current WHERE source_id IN "
                         "('s0001', 's0300')"),
            (std::vector<std::string>{"s0001|2024-06-01T00:00:00.000000Z|",
                                      "s0300|2024-07-01T00:00:00.000000Z|"}));
  EXPECT_EQ(count_rows(conn, "SELECT COUNT(*) FROM links_current WHERE target_id = 'u'"), 4);
}

// Two rebuilds whose steps interleave on one actor, one two ranges ahead of the other,
// with drift made before both and between them (behind the first, ahead of the
// second; ahead of both): both go through, and the table ends exact, each step exact
// for its range whichever rebuild sent it.
TEST_F(ChunkedRebuild, TwoRebuildsInterleavingBothEndExact) {
  seed(700);
  execute("DELETE FROM links_current WHERE source_id IN ('s0010', 's0600')");
  std::optional<IntervalKey> ahead = expect_ok(step(std::nullopt)).next;
  ahead = expect_ok(step(ahead)).next;
  ASSERT_EQ(ahead, seeded_key(511));
  std::optional<IntervalKey> behind = expect_ok(step(std::nullopt)).next;
  execute("UPDATE links_current SET weight = 3.0 WHERE source_id IN ('s0300', 's0650')");
  while (ahead || behind) {
    if (ahead) ahead = expect_ok(step(ahead)).next;
    if (behind) behind = expect_ok(step(behind)).next;
  }
  EXPECT_EQ(finish(), 700u);
  EXPECT_EQ(finish(), 700u);
  ASSERT_OK(audit_current(harness.ledger()));
}

// A table missing indexes and a trigger gets them back with the schema's own texts;
// the triggers then work as on a fresh file: the mirror keeps the table, and the
// single-open rule refuses a second open interval.
TEST_F(ChunkedRebuild, MissingIndexesAndTriggersAreLaidAgain) {
  seed(3);
  execute("DROP INDEX idx_lc_open_interval");
  execute("DROP INDEX idx_lc_lineage_cut");
  execute("DROP TRIGGER trg_links_single_open");
  ASSERT_NE(current_objects(harness.ledger()), schema_objects());
  EXPECT_EQ(rebuild(), 3u);
  EXPECT_EQ(current_objects(harness.ledger()), schema_objects());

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

// A step that fails half way (here at its insert) rolls back whole: the ranges before
// it stay re-derived, its own is as it was (its stale row not deleted); the call may
// simply be made again.
TEST_F(ChunkedRebuild, AFailedStepLeavesItsRangeAsItWas) {
  seed(600);
  execute("UPDATE links_current SET weight = 5.0 WHERE source_id IN ('s0100', 's0300')");
  execute("DELETE FROM links_current WHERE source_id = 's0301'");
  auto first = expect_ok(step(std::nullopt));
  const auto before = all_current_rows(harness.ledger());
  sql::TEST_arm_fault({sql::FaultSite::Step, 1, SQLITE_FULL, dir.file("ledger.db"), true,
                       "INSERT INTO links_current"});
  auto failed = step(first.next);
  EXPECT_EQ(sql::TEST_pending_faults(), 0u);
  sql::TEST_disarm_faults();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), ErrorKind::Engine) << failed.error().message();
  EXPECT_EQ(all_current_rows(harness.ledger()), before);
  EXPECT_EQ(count_rows(harness.ledger(),
                       "SELECT COUNT(*) FROM links_current WHERE weight = 5.0 AND source_id = "
                       "'s0300'"),
            1);
  EXPECT_EQ(count_rows(harness.ledger(),
                       "SELECT COUNT(*) FROM links_current WHERE weight = 5.0 AND source_id = "
                       "'s0100'"),
            0);

  EXPECT_EQ(rebuild(), 600u);
  ASSERT_OK(audit_current(harness.ledger()));
}

// Shadow tables a chunked rebuild of an earlier release left: open judges each by its
// owner. A live owner's stays; one whose owner is gone and the one name of a release
// before owners go, with a note in the log. A rebuild lays none and leaves them be.
TEST_F(ChunkedRebuild, OpenDropsOnlyTheShadowTablesOfOwnersThatAreGone) {
  seed(5);
  const std::string path = dir.file("ledger.db");
  OwnerLock live_owner(owners_file_of(path));
  ASSERT_TRUE(live_owner.hold());
  const std::string live = std::string(kShadowTablePrefix) + live_owner.token_text();
  const std::string gone = std::string(kShadowTablePrefix) + owner_token_text(0x2468aceULL);
  for (const std::string& table : {live, gone, std::string(kUnownedShadowTable)}) {
    execute("CREATE TABLE " + table + " AS SELECT * FROM links_current");
  }
  const std::string shadows =
      "SELECT name FROM sqlite_master WHERE type = 'table' AND name LIKE "
      "'links\\_current\\_shadow%' ESCAPE '\\' ORDER BY name";
  EXPECT_EQ(rebuild(), 5u);
  EXPECT_EQ(rows_as_text(harness.ledger(), shadows).size(), 3u);

  testing::LogCapture logs;
  auto other = expect_ok(Database::open_tuned(path, testing::no_cadence()));
  ASSERT_OK(Database::close(std::move(other)));
  EXPECT_EQ(rows_as_text(harness.ledger(), shadows), std::vector<std::string>{live + "|"});
  EXPECT_EQ(logs.matching(LogLevel::kInfo, "dropped 2 links_current shadow table(s)").size(), 1u);
  EXPECT_EQ(logs.matching(LogLevel::kWarn, "").size(), 0u);
}

}  // namespace
}  // namespace korvane
