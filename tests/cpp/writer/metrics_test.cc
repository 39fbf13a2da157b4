// Hold-time metrics: the kind table, how one turn lands in buckets, budget and the
// packed longest hold, the queue and starvation counters, the snapshot's means and its
// two views, and HoldTimer recording a turn before its reply leaves.
#include "writer/metrics.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "error.h"
#include "metrics_snapshot.h"
#include "util/channel.h"

namespace korvane {
namespace {

using std::chrono::microseconds;
using std::chrono::nanoseconds;

// The cast checks no range, so a test can also build the value one past the last kind.
CommandKind kind_at(int index) {
  return static_cast<CommandKind>(index);
}

// Copies the names into strings of its own, so the result stays valid when the rows come from a
// temporary vector, as with the views of a snapshot below.
std::vector<std::string> names_of(const std::vector<KindMetrics>& rows) {
  std::vector<std::string> out;
  for (const KindMetrics& row : rows)
    out.emplace_back(row.kind);
  return out;
}

TEST(CommandKind, NamesAndBudgetExemptionsInKindOrder) {
  struct Row {
    std::string_view name;
    bool exempt;
  };
  // The row's position is the kind's numeric value: row 0 is assert_edge and row 26 is blob_put.
  // Moving, inserting or dropping a kind shifts each row after it. The array is sized by the kind
  // count, so a kind added without a row here meets an empty name and fails.
  const Row rows[kCommandKindCount] = {
      {"assert_edge", false},
      {"retire_edge", false},
      {"upsert_concept", false},
      {"write_bulk_atomic", true},
      {"rebuild_current", true},
      {"register_model", false},
      {"shutdown", false},
      {"bulk_import_chunk", false},
      {"write_concepts_chunk", false},
      {"write_analytics_chunk", false},
      {"upsert_embedding_chunk", false},
      {"archive", true},
      {"rebuild_fts", false},
      {"shadow_rebuild", false},
      {"analyze", false},
      {"rehydrate", true},
      {"checkpoint", true},
      {"optimize", false},
      {"fork", false},
      {"archive_branch", true},
      {"shadow_swap", true},
      {"drop_embedding_index", true},
      {"rebuild_embedding_index", true},
      {"links_current_mirror", true},
      {"kv_write", false},
      {"register_extra_index", false},
      {"blob_put", true},
  };
  for (int i = 0; i < kCommandKindCount; ++i) {
    EXPECT_EQ(command_kind_name(kind_at(i)), rows[i].name) << "kind " << i;
    EXPECT_EQ(is_budget_exempt(kind_at(i)), rows[i].exempt) << rows[i].name;
  }
  // One past the last kind must still get an answer, and that answer is "not exempt".
  EXPECT_FALSE(is_budget_exempt(kind_at(kCommandKindCount)));
}

// One turn on a fresh block: where it lands and whether it breaks the budget.
TEST(ActorMetrics, OneTurnLandsInItsBucketAndIsJudgedAtFullResolution) {
  // The longest nanosecond count divided by 1000, about 9.22e15 microseconds. Shifted left by the
  // 8 bits that hold the kind it is about 2.36e18, which still fits in 64 bits.
  constexpr uint64_t kMaxNanosAsMicros = std::numeric_limits<int64_t>::max() / 1000;
  struct Row {
    const char* name;
    CommandKind kind;
    nanoseconds hold;
    uint64_t micros;  // recorded (truncated) microseconds
    // Bucket edges are inclusive and compared in truncated microseconds: 100 stays in bucket 0 and
    // 101 moves to 1, 3000 is in 3 and 3001 in 4, 1,000,000 is in 8. Longer holds go to bucket 9,
    // up to the longest representable one.
    size_t bucket;
    // Judged on the nanoseconds, not on the truncated value: 3,000,001 ns is recorded as 3000 us
    // in bucket 3, the same as an exact 3 ms, yet counts as over budget while the exact 3 ms does
    // not.
    uint64_t over_budget;
  };
  const Row rows[] = {
      {"zero", CommandKind::AssertEdge, nanoseconds(0), 0, 0, 0},
      {"negative is zero", CommandKind::AssertEdge, nanoseconds(-5000), 0, 0, 0},
      {"sub-microsecond", CommandKind::AssertEdge, nanoseconds(999), 0, 0, 0},
      {"100 us", CommandKind::AssertEdge, microseconds(100), 100, 0, 0},
      {"100.999 us truncates", CommandKind::AssertEdge, nanoseconds(100'999), 100, 0, 0},
      {"101 us", CommandKind::AssertEdge, microseconds(101), 101, 1, 0},
      {"300 us", CommandKind::UpsertConcept, microseconds(300), 300, 1, 0},
      {"3 ms exactly", CommandKind::AssertEdge, microseconds(3000), 3000, 3, 0},
      {"3.0001 ms", CommandKind::AssertEdge, nanoseconds(3'000'100), 3000, 3, 1},
      {"3.000001 ms", CommandKind::KvWrite, nanoseconds(3'000'001), 3000, 3, 1},
      {"3001 us", CommandKind::AssertEdge, microseconds(3001), 3001, 4, 1},
      {"1,000,000 us", CommandKind::Shutdown, microseconds(1'000'000), 1'000'000, 8, 1},
      {"1,000,001 us", CommandKind::Shutdown, microseconds(1'000'001), 1'000'001, 9, 1},
      {"exempt, 10 s", CommandKind::WriteBulkAtomic, std::chrono::seconds(10), 10'000'000, 9, 0},
      {"exempt, 3.0001 ms", CommandKind::BlobPut, nanoseconds(3'000'100), 3000, 3, 0},
      {"longest representable hold", CommandKind::RegisterExtraIndex, nanoseconds::max(),
       kMaxNanosAsMicros, 9, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh block for each row, because the counters accumulate and the checks below expect
    // exactly one turn.
    ActorMetrics metrics;
    metrics.record_turn(row.kind, row.hold, /*success=*/true);
    const KindCounters& counters = metrics.kinds[static_cast<size_t>(row.kind)];
    EXPECT_EQ(counters.turns, 1u);
    EXPECT_EQ(counters.total_micros, row.micros);
    EXPECT_EQ(counters.longest_micros, row.micros);
    EXPECT_EQ(counters.over_budget, row.over_budget);
    // Looks at every bucket, so a turn counted in two of them, or in a neighbour, fails as well.
    for (size_t b = 0; b < kBucketCount; ++b) {
      EXPECT_EQ(counters.buckets[b], b == row.bucket ? 1u : 0u) << "bucket " << b;
    }
    EXPECT_EQ(metrics.successful_turns, 1u);

    // The packed form keeps the whole duration and the kind (no overflow at the top).
    const MetricsSnapshot snapshot = metrics.snapshot();
    EXPECT_EQ(snapshot.turns, 1u);
    // A hold that truncates to 0 us is counted as a turn but leaves no longest hold: a packed
    // length of 0 reads as none.
    if (row.micros == 0) {
      EXPECT_FALSE(snapshot.longest.has_value());
    } else {
      ASSERT_TRUE(snapshot.longest.has_value());
      EXPECT_EQ(snapshot.longest->first, row.kind);
      EXPECT_EQ(snapshot.longest->second, microseconds(row.micros));
    }
    const KindMetrics& kind_row = snapshot.kinds[static_cast<size_t>(row.kind)];
    EXPECT_EQ(kind_row.kind, command_kind_name(row.kind));
    // With a single turn the mean and the longest hold are both that turn's truncated length.
    EXPECT_EQ(kind_row.mean, microseconds(row.micros));
    EXPECT_EQ(kind_row.longest, microseconds(row.micros));
    EXPECT_EQ(kind_row.over_budget, row.over_budget);
  }
}

TEST(ActorMetrics, ExemptKindsNeverCountOverBudgetAndAreListedInExemptCosts) {
  ActorMetrics metrics;
  std::vector<std::string> exempt;
  for (int i = 0; i < kCommandKindCount; ++i) {
    // 50 ms is far above the 3 ms budget, so the exemption alone decides whether a kind counts as
    // over budget. Success alternates to show that failed turns are judged and counted too.
    metrics.record_turn(kind_at(i), std::chrono::milliseconds(50), /*success=*/i % 2 == 0);
    if (is_budget_exempt(kind_at(i))) exempt.emplace_back(command_kind_name(kind_at(i)));
  }
  const MetricsSnapshot snapshot = metrics.snapshot();
  for (int i = 0; i < kCommandKindCount; ++i) {
    EXPECT_EQ(snapshot.kinds[i].over_budget, is_budget_exempt(kind_at(i)) ? 0u : 1u)
        << snapshot.kinds[i].kind;
  }
  // Equal longest holds: kind order.
  EXPECT_EQ(names_of(snapshot.exempt_costs()), exempt);
  // The two views split the kinds here: each kind had one turn that was too long, so 11 are listed
  // as exempt costs and the other 16 as violations.
  EXPECT_EQ(snapshot.violations().size(), kCommandKindCount - exempt.size());
  EXPECT_EQ(snapshot.turns, static_cast<uint64_t>(kCommandKindCount));
  EXPECT_EQ(metrics.successful_turns, 14u);  // the even kinds 0, 2, ..., 26
}

TEST(ActorMetrics, LongestHoldAcrossKinds) {
  struct Turn {
    CommandKind kind;
    nanoseconds hold;
  };
  struct Row {
    const char* name;
    std::vector<Turn> turns;
    // The length is compared first and the kind only breaks a tie, which follows from the length
    // sitting above the kind byte. At 70 us, fork (kind 18) packs to 70 * 256 + 18 = 17938 and
    // upsert_concept (kind 2) to 17922, so fork wins in either order; assert_edge at 71 us packs
    // to 18176 and beats blob_put's 17946. Fork's 70,500 ns is a tie because it truncates to 70 us
    // first.
    std::optional<std::pair<CommandKind, microseconds>> longest;
  };
  const Row rows[] = {
      {"no turn", {}, std::nullopt},
      {"only sub-microsecond holds",
       {{CommandKind::AssertEdge, nanoseconds(999)}, {CommandKind::BlobPut, nanoseconds(1)}},
       std::nullopt},
      {"a tie resolves to the higher kind, recorded last",
       {{CommandKind::UpsertConcept, microseconds(70)}, {CommandKind::Fork, nanoseconds(70'500)}},
       std::pair{CommandKind::Fork, microseconds(70)}},
      {"a tie resolves to the higher kind, recorded first",
       {{CommandKind::Fork, microseconds(70)}, {CommandKind::UpsertConcept, microseconds(70)}},
       std::pair{CommandKind::Fork, microseconds(70)}},
      {"a longer hold beats a higher kind",
       {{CommandKind::BlobPut, microseconds(70)}, {CommandKind::AssertEdge, microseconds(71)}},
       std::pair{CommandKind::AssertEdge, microseconds(71)}},
      {"a shorter later hold does not lower it",
       {{CommandKind::RetireEdge, microseconds(900)}, {CommandKind::BlobPut, microseconds(5)}},
       std::pair{CommandKind::RetireEdge, microseconds(900)}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ActorMetrics metrics;
    for (const Turn& turn : row.turns)
      metrics.record_turn(turn.kind, turn.hold, true);
    EXPECT_EQ(metrics.snapshot().longest, row.longest);
  }
}

TEST(ActorMetrics, PackedLongestWithAnUnknownKindByteReadsAsNone) {
  ActorMetrics metrics;
  // Written straight into the field, since no listed kind produces this byte. The low byte is the
  // kind: 27 is one past the last and must not be turned into a kind, although the length of 5 us
  // is valid. The same length with byte 26 below reads as blob_put.
  metrics.longest_packed = (uint64_t{5} << 8) | kCommandKindCount;
  EXPECT_FALSE(metrics.snapshot().longest.has_value());
  metrics.longest_packed = (uint64_t{5} << 8) | (kCommandKindCount - 1);
  EXPECT_EQ(metrics.snapshot().longest, std::pair(CommandKind::BlobPut, microseconds(5)));
}

TEST(ActorMetrics, MeansRoundDownAndAreZeroWithoutTurnsOrSamples) {
  ActorMetrics metrics;
  MetricsSnapshot empty = metrics.snapshot();
  // A snapshot has a row for each kind even before the first turn, which is what lets these tests
  // index the rows by kind.
  ASSERT_EQ(empty.kinds.size(), static_cast<size_t>(kCommandKindCount));
  EXPECT_EQ(empty.kinds[0].mean, microseconds(0));
  // Without samples the mean is a plain 0, not the NaN that a floating-point 0 / 0 would give.
  EXPECT_EQ(empty.high_depth_mean, 0.0);
  EXPECT_EQ(empty.low_depth_mean, 0.0);
  EXPECT_TRUE(empty.violations().empty());
  EXPECT_TRUE(empty.exempt_costs().empty());

  struct Row {
    const char* name;
    CommandKind kind;
    std::vector<nanoseconds> holds;
    microseconds mean;
  };
  // The rows share one block, which works because each uses a different kind. The means are whole
  // microseconds: 1 and 2 sum to 3 and give 3 / 2 = 1, and three holds of 1,999 ns count as 1 each
  // and give 3 / 3 = 1, where rounding to nearest would give 2.
  const Row rows[] = {
      {"one and two", CommandKind::AssertEdge, {microseconds(1), microseconds(2)}, microseconds(1)},
      {"truncated before summing",
       CommandKind::RetireEdge,
       {nanoseconds(1'999), nanoseconds(1'999), nanoseconds(1'999)},
       microseconds(1)},
      {"exact",
       CommandKind::Fork,
       {microseconds(10), microseconds(20), microseconds(30)},
       microseconds(20)},
  };
  for (const Row& row : rows) {
    for (nanoseconds hold : row.holds)
      metrics.record_turn(row.kind, hold, false);
  }
  const MetricsSnapshot snapshot = metrics.snapshot();
  for (const Row& row : rows) {
    EXPECT_EQ(snapshot.kinds[static_cast<size_t>(row.kind)].mean, row.mean) << row.name;
  }
  // 2 + 3 + 3 turns. All were recorded as failures, so they enter the turn count and the means but
  // not the successful turns.
  EXPECT_EQ(snapshot.turns, 8u);
  EXPECT_EQ(metrics.successful_turns, 0u);

  // Depths: the means are exact quotients, the maxima the largest sample.
  for (auto [high, low] : {std::pair{0, 3}, std::pair{5, 0}, std::pair{2, 0}}) {
    // One call is one sample of both queues, so the two means share the divisor 3: high is (0 + 5
    // + 2) / 3 and low is (3 + 0 + 0) / 3. The maxima are kept apart and come from different
    // samples, 5 from the second and 3 from the first.
    metrics.sample_depths(high, low);
  }
  const MetricsSnapshot sampled = metrics.snapshot();
  EXPECT_EQ(sampled.depth_samples, 3u);
  EXPECT_DOUBLE_EQ(sampled.high_depth_mean, 7.0 / 3.0);
  EXPECT_DOUBLE_EQ(sampled.low_depth_mean, 1.0);
  EXPECT_EQ(sampled.high_depth_max, 5u);
  EXPECT_EQ(sampled.low_depth_max, 3u);
}

TEST(ActorMetrics, StarvationCountsCommandTurnsWhileJobsWaitAndTheLongestRun) {
  // 'c<n>': a command turn with n jobs waiting; 'j': a job turn.
  struct Row {
    const char* name;
    std::string turns;
    uint64_t starved_turns;
    // The run still open after the last turn. A job turn sets it back to 0, while the total and
    // the longest run keep their values.
    uint64_t run;
    uint64_t run_max;
  };
  // In "c1c1jc4c4c4c4jc1" the runs are 2, 4 and 1: the total is 7, the longest 4, and the last run
  // of 1 is still open. The number waiting does not weigh in, as c4 adds one turn just like c1. In
  // "c1c0c1" the c0 neither adds to the run nor ends it.
  const Row rows[] = {
      {"no jobs waiting", "c0c0c0", 0, 0, 0},
      {"one run ended by a job", "c2c2c2jc0", 3, 0, 3},
      {"the longer of two runs", "c1c1jc4c4c4c4jc1", 7, 1, 4},
      {"a run in progress", "jc1c1", 2, 2, 2},
      {"an idle command turn does not end the run", "c1c0c1", 2, 2, 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ActorMetrics metrics;
    for (size_t i = 0; i < row.turns.size(); ++i) {
      if (row.turns[i] == 'j') {
        metrics.note_job_turn();
      } else {
        // Steps onto the digit after the 'c', so each 'c' needs exactly one digit and the number
        // of waiting jobs is 0 to 9.
        metrics.note_command_turn(static_cast<uint64_t>(row.turns[++i] - '0'));
      }
    }
    EXPECT_EQ(metrics.low_starved_turns, row.starved_turns);
    EXPECT_EQ(metrics.low_starved_run, row.run);
    const MetricsSnapshot snapshot = metrics.snapshot();
    EXPECT_EQ(snapshot.low_starved_turns, row.starved_turns);
    EXPECT_EQ(snapshot.low_starved_run_max, row.run_max);
  }
}

TEST(MetricsSnapshot, ViewsSortStablyLargestFirst) {
  ActorMetrics metrics;
  // Over budget: kv_write 2, assert_edge 2, fork 3, upsert_concept 1; retire_edge under.
  const std::pair<CommandKind, int> over[] = {{CommandKind::KvWrite, 2},
                                              {CommandKind::AssertEdge, 2},
                                              {CommandKind::Fork, 3},
                                              {CommandKind::UpsertConcept, 1}};
  // Each turn lasts 4 ms, above the budget, so the count given here becomes the kind's over-budget
  // count.
  for (auto [kind, count] : over) {
    for (int i = 0; i < count; ++i)
      metrics.record_turn(kind, std::chrono::milliseconds(4), true);
  }
  // Exactly 3 ms is within the budget, so retire_edge has a turn but must not appear among the
  // violations.
  metrics.record_turn(CommandKind::RetireEdge, std::chrono::milliseconds(3), true);
  // Exempt: blob_put and archive tie at 9 ms, checkpoint 20 ms, rehydrate 1 ms; shadow_swap
  // has no turn.
  const std::pair<CommandKind, int> exempt[] = {{CommandKind::BlobPut, 9},
                                                {CommandKind::Rehydrate, 1},
                                                {CommandKind::Archive, 9},
                                                {CommandKind::Checkpoint, 20}};
  for (auto [kind, millis] : exempt) {
    metrics.record_turn(kind, std::chrono::milliseconds(millis), true);
  }
  // A second, shorter archive turn lowers its mean to 5 us-truncated milliseconds' worth, 5.5 ms,
  // but leaves its longest hold at 9 ms. Archive must still tie with blob_put, so the view cannot
  // be sorting by the mean.
  metrics.record_turn(CommandKind::Archive, std::chrono::milliseconds(2), true);

  const MetricsSnapshot snapshot = metrics.snapshot();
  // Largest over-budget count first. assert_edge and kv_write tie at 2 and come out in kind order,
  // although kv_write was recorded first.
  EXPECT_EQ(names_of(snapshot.violations()),
            (std::vector<std::string>{"fork", "assert_edge", "kv_write", "upsert_concept"}));
  // Sorted by longest hold: 20, 9, 9 and 1 ms, with archive before blob_put by kind order. Exempt
  // kinds without a turn are left out.
  EXPECT_EQ(names_of(snapshot.exempt_costs()),
            (std::vector<std::string>{"checkpoint", "archive", "blob_put", "rehydrate"}));
  EXPECT_EQ(snapshot.exempt_costs()[1].turns, 2u);
}

// finish records the turn before the reply leaves, so a caller that has its reply sees
// the turn counted; a reply nobody waits for still counts.
TEST(HoldTimer, RecordsTheTurnBeforeSendingTheReply) {
  struct Row {
    const char* name;
    Result<int> reply;
    bool caller_waits;
    // Follows the result and not its delivery: a success counts even when the caller has gone.
    uint64_t successful;
  };
  const Row rows[] = {
      {"success", 7, true, 1},
      {"failure", fail(errors::WriterStopped{"x"}), true, 0},
      {"success, caller gone", 7, false, 1},
      {"failure, caller gone", fail(errors::WriterStopped{"x"}), false, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto metrics = std::make_shared<ActorMetrics>();
    auto [responder, slot] = make_reply_channel<Result<int>>();
    // Held in an optional so that the slot can be destroyed early, which stands for a caller that
    // no longer waits.
    std::optional<ReplySlot<Result<int>>> waiting(std::move(slot));
    uint64_t turns_seen_with_reply = 0;
    std::optional<Result<int>> received;
    std::thread caller;
    if (row.caller_waits) {
      caller = std::thread([&] {
        received = waiting->wait();
        // Read as soon as the reply arrives. If the reply left before the turn was recorded, this
        // could still see 0.
        turns_seen_with_reply = metrics->kinds[0].turns.load();
      });
    } else {
      // The slot must be gone before finish runs, so that the reply really has no receiver.
      waiting.reset();
    }
    HoldTimer timer(*metrics, CommandKind::AssertEdge);
    timer.finish(responder, row.reply);
    // The join comes before the checks because the thread writes plain variables, which may be
    // read here only once it has ended. A thread still joinable when destroyed would also
    // terminate the program.
    if (caller.joinable()) caller.join();

    EXPECT_EQ(metrics->kinds[0].turns, 1u);
    EXPECT_EQ(metrics->successful_turns, row.successful);
    if (row.caller_waits) {
      EXPECT_EQ(turns_seen_with_reply, 1u);
      ASSERT_TRUE(received.has_value());
      EXPECT_EQ(received->has_value(), row.reply.has_value());
      if (row.reply.has_value()) {
        EXPECT_EQ(**received, 7);
      }
    }
  }
}

}  // namespace
}  // namespace korvane
