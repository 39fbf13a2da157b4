// The chunk loop of the bulk loads, driven through a fake sender that answers each
// chunk with a chosen hold: the sizing rule, when the cancel flag is read, what
// progress reports and what a stop reports as written.
#include "store/bulk_driver.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvane::detail {
namespace {

// Checks next_chunk_rows on its own first, then runs drive_chunks with a fake sender in place of
// the real one. The sender scripts a hold or an error per chunk and keeps the sizes it was asked
// for, while a recorder collects the progress records. Each test compares those two logs with the
// returned result. The hooks and the sender have to be set up before the call, and their logs are
// read after it.
constexpr Duration ms(double millis) {
  // The cast truncates to whole nanoseconds. 1.5 and 3 are exact in binary, so the boundary cases
  // land precisely on half the budget and on the budget.
  return Duration::from_nanos(static_cast<uint64_t>(millis * 1'000'000));
}

TEST(NextChunkRows, FollowsTheMeasuredHold) {
  struct Row {
    const char* name;
    uint64_t current;
    Duration hold;
    uint64_t floor, ceiling;
    uint64_t expected;
  };
  const Duration budget = kChunkBudgetDuration;
  // The expected counts rely on a 3 ms budget. Over budget, the size is scaled by budget over hold
  // and then by nine tenths: 90 rows at 6 ms give 45, then 40.5, cut to 40. In the whole-seconds
  // row, a hold read without its seconds would look like zero and give 90 instead of 1.
  const std::vector<Row> rows = {
      {"over budget shrinks to nine tenths", 90, ms(6), 35, 90, 40},
      {"under half grows, capped at the ceiling", 90, ms(1), 35, 90, 90},
      {"under half grows by a quarter", 40, ms(1), 35, 90, 50},
      {"exactly half stays", 40, ms(1.5), 35, 90, 40},
      {"exactly the budget stays", 40, ms(3), 35, 90, 40},
      {"a shrink below the floor is raised to it", 35, ms(10), 35, 90, 35},
      {"a zero hold counts as 1 ns and grows", 40, Duration{}, 35, 90, 50},
      {"a small chunk grows by at least one row", 1, ms(0.1), 0, 90, 2},
      {"a ceiling below the floor wins", 30, ms(0.1), 35, 30, 30},
      {"a ceiling below the floor wins over a shrink", 30, ms(100), 35, 30, 30},
      {"a long hold never shrinks to zero", 1, Duration::from_secs(1000), 0, 90, 1},
      {"whole seconds count", 90, Duration{1, 0}, 0, 90, 1},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(next_chunk_rows(row.current, row.hold, budget, row.floor, row.ceiling), row.expected)
        << row.name;
  }
  // Adding a quarter to the largest count would wrap round to a small one, so growth has to stop
  // at the maximum.
  EXPECT_EQ(next_chunk_rows(UINT64_MAX, ms(0.1), budget, 35, UINT64_MAX), UINT64_MAX)
      << "growth saturates";
  // Against 1 ns, a 1 ms hold scales 10 rows to far below one. The result is still 1 although the
  // floor is 0, because a chunk of no rows would make no progress.
  EXPECT_EQ(next_chunk_rows(10, ms(1), Duration{}, 0, 90), 1)
      << "a zero budget counts as 1 ns, so any hold exceeds it";
}

// A fake actor: answers chunk i with holds[i] (the last hold repeats), or with
// `fail_at`'s error; runs `during` inside the send, as another thread would act while
// the chunk is in flight.
struct FakeActor {
  // 1 ms is under half the budget, so by default chunks stay at their ceiling: 300 edge rows go
  // out as 90, 90, 90, 30. Must not be empty, since the last index is taken as size minus one.
  std::vector<Duration> holds{ms(1)};
  std::optional<size_t> fail_at;
  std::function<void(size_t chunk)> during;
  std::vector<size_t> sizes;

  Result<ChunkOutcome> operator()(size_t, size_t count) {
    const size_t chunk = sizes.size();
    // Logged before the failure check, so a refused chunk still counts as sent: a failure at index
    // 2 leaves three sizes.
    sizes.push_back(count);
    if (during) during(chunk);
    if (fail_at && *fail_at == chunk) return fail(errors::UnknownBranch{"gone"});
    return ChunkOutcome{count, holds[std::min(chunk, holds.size() - 1)]};
  }
};

struct Recorded {
  BulkHooks hooks;
  std::shared_ptr<std::vector<ChunkProgress>> seen = std::make_shared<std::vector<ChunkProgress>>();
  Recorded() {
    hooks.cancel = std::make_shared<CancelFlag>();
    // The callback holds its own share of the vector rather than a pointer to this object, so it
    // stays valid if the hooks outlive the recorder.
    hooks.progress = std::make_shared<const ProgressCallback>(
        [seen = seen](const ChunkProgress& p) { seen->push_back(p); });
  }
};

TEST(DriveChunks, SizesEachChunkFromTheLastHold) {
  struct Case {
    const char* name;
    uint64_t total;
    std::vector<Duration> holds;
    std::vector<size_t> sizes;
  };
  const std::vector<Case> cases = {
      {"short holds: the ceiling, then the rest", 100, {ms(1.4)}, {90, 10}},
      {"a 6 ms hold shrinks the next chunk", 200, {ms(6), ms(1.4)}, {90, 40, 50, 20}},
      {"in between keeps the size", 200, {ms(6), ms(2)}, {90, 40, 40, 30}},
      {"one row", 1, {ms(50)}, {1}},
  };
  for (const Case& c : cases) {
    FakeActor actor{c.holds};
    Recorded recorded;
    BulkResult written = drive_chunks(c.total, kChunkRowsEdges, recorded.hooks, actor);
    ASSERT_TRUE(written.has_value()) << c.name;
    EXPECT_EQ(*written, c.total) << c.name;
    EXPECT_EQ(actor.sizes, c.sizes) << c.name;
    // Progress: one record per chunk, `written` adding up to the total.
    ASSERT_EQ(recorded.seen->size(), c.sizes.size()) << c.name;
    uint64_t sum = 0;
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      const ChunkProgress& p = (*recorded.seen)[i];
      sum += c.sizes[i];
      EXPECT_EQ(p.rows, c.sizes[i]) << c.name;
      EXPECT_EQ(p.written, sum) << c.name;
      EXPECT_EQ(p.total, c.total) << c.name;
      EXPECT_EQ(p.held, c.holds[std::min(i, c.holds.size() - 1)]) << c.name;
    }
  }
}

TEST(DriveChunks, EmbeddingSizedLoadsKeepTheirCeiling) {
  FakeActor actor{{ms(0.1), ms(20)}};
  BulkResult written = drive_chunks(100, kChunkRowsEmbeddings, BulkHooks{}, actor);
  ASSERT_TRUE(written.has_value());
  // By the shrink formula, 30 rows held for 20 ms would drop to 4; the size staying at 30 shows
  // that the limits override the measured hold here.
  EXPECT_EQ(actor.sizes, (std::vector<size_t>{30, 30, 30, 10}));
}

TEST(DriveChunks, StopsReportWhatCommitted) {
  struct Case {
    const char* name;
    uint64_t total;
    bool cancel_before = false;
    std::optional<size_t> cancel_during;  // raised while this chunk is in flight
    std::optional<size_t> fail_at;
    std::optional<ErrorKind> error;  // none: success
    uint64_t written;
    size_t chunks_sent;
  };
  const std::vector<Case> cases = {
      {"an empty load reads no flag", 0, true, {}, {}, {}, 0, 0},
      {"cancelled before the start", 100, true, {}, {}, ErrorKind::BulkCancelled, 0, 0},
      {"cancelled during the first chunk", 300, false, 0, {}, ErrorKind::BulkCancelled, 90, 1},
      {"cancelled during the last chunk succeeds", 100, false, 1, {}, {}, 100, 2},
      {"a failed chunk keeps the ones before", 300, false, {}, 2, ErrorKind::UnknownBranch, 180, 3},
      {"a failed first chunk", 300, false, {}, 0, ErrorKind::UnknownBranch, 0, 1},
  };
  for (const Case& c : cases) {
    Recorded recorded;
    if (c.cancel_before) recorded.hooks.cancel->raise();
    FakeActor actor;
    actor.fail_at = c.fail_at;
    actor.during = [&, flag = recorded.hooks.cancel](size_t chunk) {
      // An empty optional equals no index, so cases without a cancel never raise the flag.
      if (c.cancel_during == chunk) flag->raise();
    };
    BulkResult outcome = drive_chunks(c.total, kChunkRowsEdges, recorded.hooks, actor);
    EXPECT_EQ(actor.sizes.size(), c.chunks_sent) << c.name;
    if (!c.error) {
      ASSERT_TRUE(outcome.has_value()) << c.name;
      EXPECT_EQ(*outcome, c.written) << c.name;
      continue;
    }
    ASSERT_FALSE(outcome.has_value()) << c.name;
    EXPECT_EQ(outcome.error().error.kind(), *c.error) << c.name;
    EXPECT_EQ(outcome.error().written, c.written) << c.name;
    // A failed chunk must leave no progress record, so the last record agrees with the count in
    // the error; with no record at all, that count is 0.
    EXPECT_EQ(recorded.seen->empty() ? 0 : recorded.seen->back().written, c.written) << c.name;
  }
}

TEST(DriveChunks, AThrowingProgressCallableStopsAtTheNextChunk) {
  BulkHooks hooks;
  hooks.cancel = std::make_shared<CancelFlag>();
  hooks.progress = std::make_shared<const ProgressCallback>(
      [](const ChunkProgress&) { throw std::runtime_error("progress failed"); });
  FakeActor actor;
  // The exception must not escape this call. With 300 rows, more chunks remain after the first 90,
  // so the raised flag has a point at which to stop the load.
  BulkResult outcome = drive_chunks(300, kChunkRowsEdges, hooks, actor);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().error.kind(), ErrorKind::BulkCancelled);
  EXPECT_EQ(outcome.error().written, 90u);
  EXPECT_TRUE(hooks.cancel->is_raised());
}

}  // namespace
}  // namespace korvane::detail
