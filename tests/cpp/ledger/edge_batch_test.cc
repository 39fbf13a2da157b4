// Edge batches: the hold estimate, the in-batch overlap search, and the atomic insert
// through the write actor (one transaction, one stamp, every row or none).
#include "ledger/edge_batch.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "database.h"
#include "sql/statement.h"
#include "support/actor_harness.h"
#include "support/ledger_rows.h"
#include "support/test_support.h"
#include "util/format.h"
#include "util/timestamp.h"
#include "writer/metrics.h"

namespace korvane {
namespace {

using testing::ActorHarness;
using testing::harness_stamp;
using testing::kOpenEnd;
using testing::month;

// The edge type is fixed, so rows differ by endpoints, interval and branch, and two rows with the
// same endpoints and branch can collide.
EdgeAssertion edge(std::string source, std::string target, std::string from, std::string to,
                   std::optional<std::string> branch = std::nullopt) {
  EdgeAssertion e;
  e.source_id = std::move(source);
  e.target_id = std::move(target);
  e.edge_type = "knows";
  e.valid_from = std::move(from);
  e.valid_to = std::move(to);
  e.branch = std::move(branch);
  return e;
}

// Shorthand for the edge from a to b, on which most collisions in the tables below are staged.
EdgeAssertion ab(std::string from, std::string to, std::optional<std::string> branch = {}) {
  return edge("a", "b", std::move(from), std::move(to), std::move(branch));
}

// The expected values from 1 to 10000 fit n * (7400 + 7240 * floor(log2 n)) nanoseconds. For 500
// the logarithm is 8, so a row costs 65320 ns and the batch 32.66 ms; for 10000 it is 13, giving
// 101520 ns a row and 1.0152 s.
TEST(BulkHoldEstimate, FollowsTheFormulaAndSaturates) {
  struct Case {
    uint64_t n;
    Duration expected;
    const char* rendered;
    bool warned;
  };
  // 2872 and 2873 are neighbours on either side of the warning threshold. The largest count must
  // stop at the largest nanosecond value, since a product that wrapped round could look like a
  // short hold.
  const std::vector<Case> cases = {
      {0, Duration{}, "0ns", false},
      {1, Duration::from_nanos(7400), "7.4µs", false},
      {500, Duration::from_nanos(32'660'000), "32.66ms", false},
      {2872, Duration::from_nanos(249'978'880), "249.97888ms", false},
      {2873, Duration::from_nanos(250'065'920), "250.06592ms", true},
      {10000, Duration::from_nanos(1'015'200'000), "1.0152s", true},
      {UINT64_MAX, Duration::from_nanos(UINT64_MAX), "18446744073.709551615s", true},
  };
  // Built from the library's own constant and converted to Duration, so both sides of the
  // comparison have one type.
  const Duration warn_at = Duration::from_millis(kBulkAtomicWarnHold.count());
  for (const Case& c : cases) {
    const Duration estimate = bulk_hold_estimate(c.n);
    EXPECT_EQ(estimate, c.expected) << c.n;
    EXPECT_EQ(format_duration(estimate), c.rendered) << c.n;
    // The comparison is strict: an estimate equal to the threshold does not warn.
    EXPECT_EQ(estimate > warn_at, c.warned) << c.n;
  }
  const Duration at_2873 = bulk_hold_estimate(2873);
  // Whole milliseconds, with the fraction cut off: 250.06592 ms becomes 250.
  EXPECT_EQ(at_2873.secs * 1000 + at_2873.nanos / 1'000'000, 250u);  // estimated_hold_ms
}

// Treats the batch as a set of intervals written at once, so the place of a row in the list
// matters only when starts are equal.
TEST(FindBatchOverlap, PairsOnlyOverlappingRowsOfOneEdge) {
  struct Case {
    const char* name;
    std::vector<EdgeAssertion> rows;
    std::optional<std::pair<EdgeAssertion, EdgeAssertion>> collision;  // (row, existing)
  };
  // The first of each pair is the row with the later start, whatever the list order; with equal
  // starts it is the one later in the list. Ends are exclusive, so [1, 2) and [2, 3) only touch.
  // With several collisions the first in start order is reported: in "furthest reach decides" that
  // is the row from month 2, not the one from month 4.
  const std::vector<Case> cases = {
      {"closed then open",
       {ab(month(1), month(3)), ab(month(2), kOpenEnd)},
       std::pair{ab(month(2), kOpenEnd), ab(month(1), month(3))}},
      {"open then closed, reversed in the list",
       {ab(month(2), kOpenEnd), ab(month(1), month(3))},
       std::pair{ab(month(2), kOpenEnd), ab(month(1), month(3))}},
      {"closed inside open",
       {ab(month(1), kOpenEnd), ab(month(3), month(4))},
       std::pair{ab(month(3), month(4)), ab(month(1), kOpenEnd)}},
      {"touching", {ab(month(1), month(2)), ab(month(2), month(3))}, std::nullopt},
      {"both open: left to the schema",
       {ab(month(1), kOpenEnd), ab(month(3), kOpenEnd)},
       std::nullopt},
      {"same start: one stamp cannot hold both",
       {ab(month(1), month(5)), edge("a", "c", month(1), month(2)), ab(month(1), month(2))},
       std::pair{ab(month(1), month(2)), ab(month(1), month(5))}},
      {"other branch", {ab(month(1), month(5)), ab(month(2), month(3), "b")}, std::nullopt},
      {"absent branch is main",
       {ab(month(1), month(5)), ab(month(2), month(3), "main")},
       std::pair{ab(month(2), month(3), "main"), ab(month(1), month(5))}},
      {"other edge", {ab(month(1), month(5)), edge("a", "c", month(2), month(3))}, std::nullopt},
      {"furthest reach decides",
       {ab(month(1), month(12)), ab(month(2), month(3)), ab(month(4), month(5))},
       std::pair{ab(month(2), month(3)), ab(month(1), month(12))}},
      {"equal ends keep the earlier row",
       {ab(month(2), month(6)), ab(month(1), month(6)), ab(month(3), month(4))},
       std::pair{ab(month(2), month(6)), ab(month(1), month(6))}},
      {"an open row is checked against closed rows only",
       {ab(month(1), kOpenEnd), ab(month(2), month(3)), ab(month(4), kOpenEnd)},
       std::pair{ab(month(2), month(3)), ab(month(1), kOpenEnd)}},
      {"empty interval collides with nothing",
       {ab(month(1), month(5)), ab(month(3), month(3))},
       std::nullopt},
  };
  for (const Case& c : cases) {
    const Status found = find_batch_overlap(c.rows);
    // With no collision there is no error to take apart, so the case ends here.
    if (!c.collision) {
      EXPECT_TRUE(found.has_value()) << c.name << ": " << found.error().message();
      continue;
    }
    ASSERT_FALSE(found.has_value()) << c.name;
    const auto* overlap = found.error().as<errors::OverlappingInterval>();
    ASSERT_NE(overlap, nullptr) << c.name;
    const auto& [row, existing] = *c.collision;
    EXPECT_EQ(overlap->fields->valid_from, row.valid_from) << c.name;
    EXPECT_EQ(overlap->fields->valid_to, row.valid_to) << c.name;
    EXPECT_EQ(overlap->fields->existing_from, existing.valid_from) << c.name;
    EXPECT_EQ(overlap->fields->existing_to, existing.valid_to) << c.name;
    // Every collision in the table is on the edge from a.
    EXPECT_EQ(overlap->fields->source_id, "a") << c.name;
    // Marks a clash between two rows of the batch, as opposed to one with a recorded interval.
    EXPECT_TRUE(overlap->fields->within_batch) << c.name;
  }
}

// The rows of a load taken one after another: a row that restates an interval (same
// start) replaces it, and only the latest rows of each start can collide.
TEST(FindSequenceOverlap, JudgesEachRowAgainstTheIntervalsTheRowsBeforeItLeft) {
  // An empty error means the sequence is accepted. existing keeps its default in the single-open
  // case, because that error is checked by its endpoints alone.
  struct Case {
    const char* name;
    std::vector<EdgeAssertion> rows;
    std::optional<ErrorKind> error;
    size_t offending = 0;  // the row named, when error
    EdgeAssertion existing = {};
  };
  // Here input order decides. In "earlier start" the second row is named although it starts first,
  // because it arrived at an interval already in place. A restatement can free room, as when 1 to
  // open becomes 1 to 2 before 3 to open, or take it, as when 1 to 2 is reopened over 3 to 4. In
  // the last case row 3 offends too, but row 2 comes first.
  const std::vector<Case> cases = {
      {"apart", {ab(month(1), month(2)), ab(month(3), kOpenEnd)}, std::nullopt},
      {"touching", {ab(month(2), month(3)), ab(month(1), month(2))}, std::nullopt},
      {"closed after open",
       {ab(month(1), kOpenEnd), ab(month(3), month(4))},
       ErrorKind::OverlappingInterval,
       1,
       ab(month(1), kOpenEnd)},
      {"earlier start, reaching into the next interval",
       {ab(month(3), month(6)), ab(month(1), month(4))},
       ErrorKind::OverlappingInterval,
       1,
       ab(month(3), month(6))},
      {"both open",
       {ab(month(1), kOpenEnd), ab(month(3), kOpenEnd)},
       ErrorKind::SingleOpenViolation,
       1},
      {"an open interval closed by a restatement, then a new open one",
       {ab(month(1), kOpenEnd), ab(month(1), month(2)), ab(month(3), kOpenEnd)},
       std::nullopt},
      {"a closed interval reopened by a restatement over a later one",
       {ab(month(1), month(2)), ab(month(3), month(4)), ab(month(1), kOpenEnd)},
       ErrorKind::OverlappingInterval,
       2,
       ab(month(3), month(4))},
      {"other branch and other edge",
       {ab(month(1), kOpenEnd), ab(month(2), kOpenEnd, "b"), edge("a", "c", month(2), kOpenEnd)},
       std::nullopt},
      {"the earliest offending row in input order is named",
       {edge("x", "y", month(1), kOpenEnd), ab(month(1), kOpenEnd), ab(month(5), month(6)),
        edge("x", "y", month(2), month(3))},
       ErrorKind::OverlappingInterval,
       2,
       ab(month(1), kOpenEnd)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Status found = find_sequence_overlap(c.rows);
    if (!c.error) {
      EXPECT_TRUE(found.has_value()) << found.error().message();
      continue;
    }
    ASSERT_FALSE(found.has_value());
    ASSERT_EQ(found.error().kind(), *c.error) << found.error().message();
    // Read after the error is known to be expected, since offending means nothing for an accepted
    // sequence.
    const EdgeAssertion& row = c.rows[c.offending];
    // Two open intervals have an error type of their own, unlike in find_batch_overlap, which lets
    // such a pair pass. There is no interval to compare, so the case ends with the endpoints.
    if (const auto* open = found.error().as<errors::SingleOpenViolation>()) {
      EXPECT_EQ(open->source_id, row.source_id);
      EXPECT_EQ(open->target_id, row.target_id);
      continue;
    }
    const auto* overlap = found.error().as<errors::OverlappingInterval>();
    ASSERT_NE(overlap, nullptr);
    EXPECT_EQ(overlap->fields->source_id, row.source_id);
    EXPECT_EQ(overlap->fields->valid_from, row.valid_from);
    EXPECT_EQ(overlap->fields->valid_to, row.valid_to);
    // The existing interval is the one left by the rows before the offending row, after any
    // restatements.
    EXPECT_EQ(overlap->fields->existing_from, c.existing.valid_from);
    EXPECT_EQ(overlap->fields->existing_to, c.existing.valid_to);
    EXPECT_TRUE(overlap->fields->within_batch);
  }
}

// A row without a branch counts as main, so it and the later explicit "main" give one entry, in
// the place where the first of them stood.
TEST(DistinctBranches, FirstAppearanceOrderWithMainForNone) {
  const std::vector<EdgeAssertion> rows = {
      ab(month(1), month(2), "b"), ab(month(1), month(2)), ab(month(1), month(2), "b"),
      ab(month(1), month(2), "main"), ab(month(1), month(2), "c")};
  EXPECT_EQ(distinct_branches(rows), (std::vector<std::string>{"b", "main", "c"}));
  // Even an empty batch yields main, so the list is not empty here.
  EXPECT_EQ(distinct_branches({}), (std::vector<std::string>{"main"}));
}

// Gives each test its own directory and ledger with three concepts as endpoints. Seeding takes no
// stamp from the harness clock, so the first write of a test gets stamp 0.
class AtomicBatch : public ::testing::Test {
 protected:
  AtomicBatch() : harness_(dir_.file("ledger.db")) { harness_.seed_concepts({"a", "b", "c"}); }
  int64_t links() { return testing::count_rows(harness_.ledger(), "SELECT COUNT(*) FROM links"); }
  // Reads the turn count of the atomic bulk command alone, so single assertions are not mixed in.
  uint64_t bulk_turns() {
    return harness_.metrics().kinds[static_cast<size_t>(CommandKind::WriteBulkAtomic)].turns;
  }

  // Must stay declared before harness_. Members are built in declaration order and destroyed in
  // reverse, so the directory exists before the ledger opens in it and outlasts it.
  testing::TempDir dir_;
  ActorHarness harness_;
};

TEST_F(AtomicBatch, RowsKeepTheirOrderAndShareTheTurnsStamp) {
  // Uses up stamp 0 and the first row, so the batch has to show a stamp of its own and add its
  // rows after an existing one.
  ASSERT_OK(harness_.assert_edge(edge("c", "a", month(1), kOpenEnd)));  // stamp 0
  // The rows are sorted neither by endpoints nor by start, so finding them in this order means the
  // input order was kept. The two a to b rows touch at month 3, which is allowed.
  const std::vector<EdgeAssertion> rows = {
      edge("b", "c", month(1), month(2)), ab(month(1), month(3)),
      edge("a", "c", month(1), kOpenEnd), ab(month(3), kOpenEnd),
      edge("b", "a", month(5), month(6))};
  auto written = harness_.bulk(rows);
  ASSERT_OK(written);
  EXPECT_EQ(*written, rows.size());

  // Ordering by rowid reads the rows back in the order they were inserted.
  auto stmt = testing::expect_ok(harness_.ledger().prepare(
      "SELECT source_id, target_id, valid_from, recorded_at FROM links ORDER BY rowid"));
  ASSERT_TRUE(testing::expect_ok(stmt.step()));  // the single assertion first
  for (const EdgeAssertion& row : rows) {
    ASSERT_TRUE(testing::expect_ok(stmt.step()));
    EXPECT_EQ(stmt.column_string(0), row.source_id);
    EXPECT_EQ(stmt.column_string(1), row.target_id);
    EXPECT_EQ(stmt.column_string(2), row.valid_from);
    // All five rows must carry stamp 1, the one taken by the batch's turn.
    EXPECT_EQ(stmt.column_string(3), harness_stamp(1));
  }
  // No further row may follow, so nothing was written twice.
  EXPECT_FALSE(testing::expect_ok(stmt.step()));
}

// An empty batch is a success with a count of 0, not an error, and it still goes through the
// actor.
TEST_F(AtomicBatch, AnEmptyBatchTakesAStampAndATurnButWritesNothing) {
  auto written = harness_.bulk({});
  ASSERT_OK(written);
  EXPECT_EQ(*written, 0u);
  // The batch consumed stamp 0, so 1 is next.
  EXPECT_EQ(harness_.clock().peek(), harness_stamp(1));
  EXPECT_EQ(bulk_turns(), 1u);
  EXPECT_EQ(links(), 0);
}

// Every refusal leaves the ledger as it was, whichever row fails and whatever check
// refuses it, on a fork (b1) and on a fork of a fork (g1) alike.
TEST_F(AtomicBatch, EveryFailureLeavesNoRowOfTheBatch) {
  // Both forks are made before main records its interval, so neither inherits it. The cases below
  // and the final accepted batch depend on this order.
  ASSERT_OK(harness_.fork_chain("b1", 1));
  ASSERT_OK(harness_.fork_chain("g1", 2));
  ASSERT_OK(harness_.assert_edge(ab(month(7), month(9))));  // main, after both forks
  // Includes the interval just recorded on main.
  const int64_t before = links();

  // within_batch is looked at for overlap errors only; false there means the clash is with a row
  // already in the ledger.
  struct Case {
    const char* name;
    std::vector<EdgeAssertion> rows;
    ErrorKind expected;
    bool within_batch = false;
  };
  // Failing rows stand behind acceptable ones, so a partial write would change the count. In the
  // two mixed-branch cases the fork's row for months 8 to 10 is fine, as the fork does not see
  // main's 7 to 9, while the same interval on main is refused. The two open intervals get past the
  // in-batch search and are stopped by the single-open rule.
  const std::vector<Case> cases = {
      {"in-batch overlap",
       {edge("b", "c", month(1), kOpenEnd), ab(month(1), month(3)), ab(month(2), kOpenEnd)},
       ErrorKind::OverlappingInterval,
       true},
      {"in-batch overlap on a fork of a fork",
       {ab(month(1), month(3), "g1"), ab(month(2), month(4), "g1")},
       ErrorKind::OverlappingInterval,
       true},
      {"the last row overlaps a recorded interval",
       {edge("b", "c", month(1), kOpenEnd), ab(month(1), month(3)), ab(month(8), month(10))},
       ErrorKind::OverlappingInterval},
      {"main's guard under Branch sees main's rows after the fork",
       {ab(month(8), month(10), "b1"), ab(month(8), month(10))},
       ErrorKind::OverlappingInterval},
      {"the same beside a fork of a fork",
       {ab(month(8), month(10), "g1"), ab(month(8), month(10))},
       ErrorKind::OverlappingInterval},
      {"two open intervals: the single-open rule",
       {edge("b", "c", month(1), kOpenEnd), edge("c", "b", month(1), kOpenEnd),
        edge("c", "b", month(10), kOpenEnd)},
       ErrorKind::SingleOpenViolation},
      {"one start twice under one stamp: refused before the engine's key sees it",
       {ab(month(1), month(2)), ab(month(1), month(3))},
       ErrorKind::OverlappingInterval,
       true},
      {"a missing endpoint",
       {ab(month(1), month(2)), edge("a", "zz", month(1), month(2))},
       ErrorKind::NotFound},
  };
  for (const Case& c : cases) {
    auto written = harness_.bulk(c.rows);
    ASSERT_FALSE(written.has_value()) << c.name;
    EXPECT_EQ(written.error().kind(), c.expected) << c.name << ": " << written.error().message();
    // Null for the other error kinds, which have no within_batch field to check.
    if (const auto* overlap = written.error().as<errors::OverlappingInterval>()) {
      EXPECT_EQ(overlap->fields->within_batch, c.within_batch) << c.name;
    }
    // Counted after each case, so a leftover row is blamed on the batch that wrote it.
    EXPECT_EQ(links(), before) << c.name;
  }
  // Neither branch sees what main recorded after the forks; main's own row is checked
  // against nothing of theirs.
  ASSERT_OK(harness_.bulk(
      {ab(month(8), month(10), "b1"), ab(month(8), month(10), "g1"), ab(month(10), month(11))}));
}

// Two unknown branches are present, and the error names x because it appears before y. The first
// row's branch, main, is known and is passed over.
TEST_F(AtomicBatch, AnUnknownBranchIsNamedInFirstAppearanceOrder) {
  auto written = harness_.bulk({ab(month(1), month(2)), ab(month(1), month(2), "x"),
                                ab(month(1), month(2), "y"), ab(month(3), month(4), "x")});
  ASSERT_FALSE(written.has_value());
  const auto* unknown = written.error().as<errors::UnknownBranch>();
  ASSERT_NE(unknown, nullptr) << written.error().message();
  EXPECT_EQ(unknown->branch, "x");
  // The first row was valid on its own, yet it is not written either.
  EXPECT_EQ(links(), 0);
}

}  // namespace
}  // namespace korvane
