// Clocks: stamps never repeat (one thread or several), floors hold, arithmetic
// saturates at the open end.
#include "util/clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace korvane {
namespace {

using testing::TempDir;

// One hour is 3,600 s times 1,000,000. Tests put seeds and floors at least this far ahead, so the
// real time can't catch up mid-run and the expected stamps are exact.
constexpr int64_t kMicrosPerHour = 3'600'000'000;

using testing::at;
using testing::plus;

// Stamps are compared as text, which works because their fixed-width fields sort in time order. A
// tight loop can call more than once within a microsecond, where a bare wall-clock reading would
// repeat; ASSERT_LT rejects equal stamps as well as backward ones.
TEST(SystemClock, NeverIssuesTheSameStampTwice) {
  SystemClock clock(wall_clock_now());
  std::string previous = clock.now();
  for (int i = 0; i < 200'000; ++i) {
    std::string next = clock.now();
    ASSERT_LT(previous, next) << "call " << i;
    previous = std::move(next);
  }
}

TEST(SystemClock, ConcurrentCallersGetDistinctIncreasingStamps) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 50'000;
  SystemClock clock(wall_clock_now());
  // Sized before any thread starts, so the reference each thread takes to its own element stays
  // valid and no two threads write to the same vector.
  std::vector<std::vector<std::string>> stamps(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&clock, &mine = stamps[t]] {
      mine.reserve(kPerThread);
      for (int i = 0; i < kPerThread; ++i)
        mine.push_back(clock.now());
    });
  }
  for (auto& thread : threads)
    thread.join();

  std::vector<std::string> all;
  for (int t = 0; t < kThreads; ++t) {
    // Order is checked only within a thread, since calls on different threads have no known order
    // to compare against.
    for (size_t i = 1; i < stamps[t].size(); ++i) {
      ASSERT_LT(stamps[t][i - 1], stamps[t][i]) << "thread " << t << " call " << i;
    }
    all.insert(all.end(), stamps[t].begin(), stamps[t].end());
  }
  // Sorting puts equal stamps side by side, so one pass over neighbours finds a duplicate even
  // when two different threads received it.
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "a stamp was issued twice";
}

TEST(SystemClock, SeedInTheFutureStepsOneMicrosecondAtATime) {
  const Instant seed = plus(wall_clock_now(), kMicrosPerHour);
  SystemClock clock(seed);
  // Starts at 1 because the seed itself is not issued: the first stamp is seed + 1 us and the last
  // is seed + 1000 us.
  for (int64_t i = 1; i <= 1000; ++i) {
    ASSERT_EQ(clock.now(), format_timestamp(plus(seed, i)));
  }
}

TEST(SystemClock, PastSeedFollowsTheWallClock) {
  SystemClock clock(at("2001-01-01T00:00:00.000000Z"));
  // The stamp must fall between two wall-clock readings. The bounds are inclusive because all
  // three can land in the same microsecond.
  const Instant before = wall_clock_now();
  const Instant stamp = at(clock.now());
  EXPECT_LE(before, stamp);
  EXPECT_LE(stamp, wall_clock_now());
}

TEST(SystemClock, RaiseFloorMovesOnlyForward) {
  SystemClock clock(wall_clock_now());
  const Instant floor = plus(wall_clock_now(), 2 * kMicrosPerHour);
  clock.raise_floor(floor);
  // The floor counts as already used, so the first stamp is one past it. The later floor + 2 shows
  // that the old floor neither lowered the clock nor cost a step.
  EXPECT_EQ(clock.now(), format_timestamp(plus(floor, 1)));
  clock.raise_floor(at("2001-01-01T00:00:00.000000Z"));  // behind: changes nothing
  EXPECT_EQ(clock.now(), format_timestamp(plus(floor, 2)));
}

TEST(SystemClock, SaturatesAtTheOpenEnd) {
  // One below the maximum, so the first step lands exactly on the open end and the second has
  // nowhere to go.
  SystemClock clock(Instant{Instant::kMaxMicros - 1});
  EXPECT_EQ(clock.now(), kOpen);
  EXPECT_EQ(clock.now(), kOpen);  // pinned, not wrapped into the past
  // Here even adding one would overflow int64, so the value has to be capped before the step.
  SystemClock beyond(Instant{std::numeric_limits<int64_t>::max()});
  EXPECT_EQ(beyond.now(), kOpen);
  beyond.raise_floor(Instant{std::numeric_limits<int64_t>::max()});
  EXPECT_EQ(beyond.now(), kOpen);
}

// Unlike a SystemClock seed, the starting instant is itself the first stamp; the step comes after
// issuing.
TEST(FakeClock, IssuesItsInstantThenStepsOneMicrosecond) {
  FakeClock clock(at("2024-01-01T00:00:00.000000Z"));
  EXPECT_EQ(clock.peek(), "2024-01-01T00:00:00.000000Z");
  EXPECT_EQ(clock.peek(), "2024-01-01T00:00:00.000000Z");  // peek issues nothing
  EXPECT_EQ(clock.now(), "2024-01-01T00:00:00.000000Z");
  EXPECT_EQ(clock.now(), "2024-01-01T00:00:00.000001Z");
  EXPECT_EQ(clock.peek(), "2024-01-01T00:00:00.000002Z");
  EXPECT_EQ(clock.now(), "2024-01-01T00:00:00.000002Z");
}

// The next stamp must be strictly after the floor. An instant equal to it moves on by 1 us, one
// already at floor + 1 stays, and at the open end, with no later instant, the floor itself is
// issued.
TEST(FakeClock, RaiseFloor) {
  const struct {
    const char* name;
    std::string_view initial;
    std::string_view floor;
    std::string_view first;
  } cases[] = {
      {"at the floor", "2024-01-01T00:00:00.000000Z", "2024-01-01T00:00:00.000000Z",
       "2024-01-01T00:00:00.000001Z"},
      {"before the floor", "2020-01-01T00:00:00.000000Z", "2024-01-01T00:00:00.000000Z",
       "2024-01-01T00:00:00.000001Z"},
      {"already later", "2024-01-01T00:00:00.000002Z", "2024-01-01T00:00:00.000001Z",
       "2024-01-01T00:00:00.000002Z"},
      {"floor at the open end", "2024-01-01T00:00:00.000000Z", kOpen, kOpen},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock(at(c.initial));
    clock.raise_floor(at(c.floor));
    EXPECT_EQ(clock.now(), c.first);
  }
}

// Fractions are cut, not rounded: 1,500 ns adds 1 us. Across 1970 the count goes from -1 to 1. For
// 2^62 seconds, the conversion to microseconds alone would exceed int64, so saturation can't wait
// until the addition.
TEST(FakeClock, AdvanceAddsWholeMicrosecondsAndSaturates) {
  const struct {
    const char* name;
    std::string_view initial;
    Duration by;
    std::string_view next;
  } cases[] = {
      {"zero", "2024-01-01T00:00:00.000000Z", Duration{}, "2024-01-01T00:00:00.000000Z"},
      {"one day", "2024-02-28T12:00:00.000000Z", Duration::from_secs(86'400),
       "2024-02-29T12:00:00.000000Z"},
      {"1.5 us keeps the whole microsecond", "1970-01-01T00:00:00.000000Z",
       Duration::from_nanos(1'500), "1970-01-01T00:00:00.000001Z"},
      {"across 1970", "1969-12-31T23:59:59.999999Z", Duration::from_micros(2),
       "1970-01-01T00:00:00.000001Z"},
      {"to the open end exactly", "9999-12-31T23:59:58.999999Z", Duration::from_secs(1), kOpen},
      {"past the open end", "9999-12-31T23:59:59.000000Z", Duration::from_secs(2), kOpen},
      {"largest duration", "0000-01-01T00:00:00.000000Z",
       Duration{std::numeric_limits<uint64_t>::max(), 999'999'999}, kOpen},
      {"seconds that overflow int64 micros", "2024-01-01T00:00:00.000000Z",
       Duration::from_secs(uint64_t{1} << 62), kOpen},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock(at(c.initial));
    clock.advance(c.by);
    // Peeking first shows that advance moved the pending instant itself, and that now() then
    // issues it without an extra step.
    EXPECT_EQ(clock.peek(), c.next);
    EXPECT_EQ(clock.now(), c.next);
  }
  FakeClock pinned(Instant{Instant::kMaxMicros});
  EXPECT_EQ(pinned.now(), kOpen);
  EXPECT_EQ(pinned.now(), kOpen);
}

}  // namespace
}  // namespace korvane
