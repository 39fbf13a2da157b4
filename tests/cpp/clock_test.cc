// Clocks: stamps never repeat (one thread or several), floors hold, arithmetic
// saturates at the open end; and the seeding read of a ledger, with its future-stamp
// policy and the warning for a stored value that does not parse.
#include "util/clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sql/connection.h"
#include "sql/statement.h"
#include "support/log_capture.h"
#include "support/test_support.h"
#include "util/log.h"
#include "util/quote.h"

namespace korvane {
namespace {

using testing::open_ledger;
using testing::TempDir;

// Exercises the two clocks and the read that gives them a floor from a ledger. Expected stamps are
// built with at() and plus() or compared as text, which works because the fixed-width UTC form
// sorts in time order. The NewestRecordedAt fixture stores rows with chosen stamps through plain
// SQL, then checks the floor, the refusal or the warning that newest_recorded_at gives. Tests that
// depend on the real wall clock read it before and after the call and check a range, since it
// moves on in between.
constexpr int64_t kMicrosPerHour = 3'600'000'000;

// Turns a stamp back into an Instant, so that what a clock issued can be compared with
// wall_clock_now().
Instant at(std::string_view text) {
  return testing::expect_ok(parse_timestamp(text));
}
// Adds without a range check, so the caller keeps the sum inside int64. The largest shift used
// here is 100 * 365 days, 3'153'600'000'000'000 microseconds, far below the limit of about 9.2e18.
Instant plus(Instant i, int64_t micros) {
  return Instant{i.micros + micros};
}

// A tight loop can call now() more than once within a microsecond, where the bare wall clock would
// repeat itself; the clock has to step past its own last stamp instead.
TEST(SystemClock, NeverIssuesTheSameStampTwice) {
  SystemClock clock(wall_clock_now());
  std::string previous = clock.now();
  for (int i = 0; i < 200'000; ++i) {
    std::string next = clock.now();
    // ASSERT rather than EXPECT: one broken pair ends the test instead of filling the output with
    // up to 200'000 failures.
    ASSERT_LT(previous, next) << "call " << i;
    previous = std::move(next);
  }
}

// Two properties are checked apart: stamps rise within each thread, and no stamp appears twice
// across all of them. Nothing is claimed about the order between threads.
TEST(SystemClock, ConcurrentCallersGetDistinctIncreasingStamps) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 50'000;
  SystemClock clock(wall_clock_now());
  // Sized before any thread starts and never grown afterwards, so the references the threads hold
  // into it stay valid.
  std::vector<std::vector<std::string>> stamps(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Binds this thread's own vector by reference at creation. Capturing t by reference would be
    // wrong, as the loop changes it while the threads run. The clock is the one object they share,
    // so recording needs no lock.
    threads.emplace_back([&clock, &mine = stamps[t]] {
      // Keeps reallocation out of the loop, so the threads spend their time on the clock.
      mine.reserve(kPerThread);
      for (int i = 0; i < kPerThread; ++i)
        mine.push_back(clock.now());
    });
  }
  // The vectors may be read only after the joins, which also make the threads' writes visible
  // here.
  for (auto& thread : threads)
    thread.join();

  std::vector<std::string> all;
  for (int t = 0; t < kThreads; ++t) {
    for (size_t i = 1; i < stamps[t].size(); ++i) {
      ASSERT_LT(stamps[t][i - 1], stamps[t][i]) << "thread " << t << " call " << i;
    }
    all.insert(all.end(), stamps[t].begin(), stamps[t].end());
  }
  // Sorting brings equal stamps next to each other, so one pass over neighbours finds a duplicate
  // anywhere among the 4 * 50'000 stamps.
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "a stamp was issued twice";
}

// With the seed an hour ahead the wall clock cannot catch up during the test, so each stamp is the
// last one plus 1. The seed counts as already used: the first stamp is seed + 1, not the seed.
TEST(SystemClock, SeedInTheFutureStepsOneMicrosecondAtATime) {
  const Instant seed = plus(wall_clock_now(), kMicrosPerHour);
  SystemClock clock(seed);
  for (int64_t i = 1; i <= 1000; ++i) {
    ASSERT_EQ(clock.now(), format_timestamp(plus(seed, i)));
  }
}

TEST(SystemClock, PastSeedFollowsTheWallClock) {
  SystemClock clock(at("2001-01-01T00:00:00.000000Z"));
  // Read before the stamp is issued, and the wall clock is read again after it; the stamp must lie
  // between the two, ends included, since all three may fall in the same microsecond.
  const Instant before = wall_clock_now();
  const Instant stamp = at(clock.now());
  EXPECT_LE(before, stamp);
  EXPECT_LE(stamp, wall_clock_now());
}

// The floor lies two hours ahead so that the wall clock plays no part. The floor itself counts as
// used, hence floor + 1, and the later, lower floor must not disturb the sequence, hence floor +
// 2.
TEST(SystemClock, RaiseFloorMovesOnlyForward) {
  SystemClock clock(wall_clock_now());
  const Instant floor = plus(wall_clock_now(), 2 * kMicrosPerHour);
  clock.raise_floor(floor);
  EXPECT_EQ(clock.now(), format_timestamp(plus(floor, 1)));
  clock.raise_floor(at("2001-01-01T00:00:00.000000Z"));  // behind: changes nothing
  EXPECT_EQ(clock.now(), format_timestamp(plus(floor, 2)));
}

// The one place where stamps may repeat. Seeded at kMaxMicros - 1, the first call reaches
// kMaxMicros, which prints as kOpen, and later calls stay there.
TEST(SystemClock, SaturatesAtTheOpenEnd) {
  SystemClock clock(Instant{Instant::kMaxMicros - 1});
  EXPECT_EQ(clock.now(), kOpen);
  EXPECT_EQ(clock.now(), kOpen);  // pinned, not wrapped into the past
  // A seed beyond the range has to be brought back to the open end before anything is added,
  // because int64 max + 1 overflows. The raise_floor call below puts the same value in by the
  // other way.
  SystemClock beyond(Instant{std::numeric_limits<int64_t>::max()});
  EXPECT_EQ(beyond.now(), kOpen);
  beyond.raise_floor(Instant{std::numeric_limits<int64_t>::max()});
  EXPECT_EQ(beyond.now(), kOpen);
}

// Unlike SystemClock, whose seed counts as used, the fake issues its starting instant first.
// peek() shows what the next now() will return and leaves it in place.
TEST(FakeClock, IssuesItsInstantThenStepsOneMicrosecond) {
  FakeClock clock(at("2024-01-01T00:00:00.000000Z"));
  EXPECT_EQ(clock.peek(), "2024-01-01T00:00:00.000000Z");
  EXPECT_EQ(clock.peek(), "2024-01-01T00:00:00.000000Z");  // peek issues nothing
  EXPECT_EQ(clock.now(), "2024-01-01T00:00:00.000000Z");
  EXPECT_EQ(clock.now(), "2024-01-01T00:00:00.000001Z");
  EXPECT_EQ(clock.peek(), "2024-01-01T00:00:00.000002Z");
  EXPECT_EQ(clock.now(), "2024-01-01T00:00:00.000002Z");
}

// After a floor F the next stamp is the later of the pending one and F + 1 microsecond. In
// "already later" both are .000002, so nothing moves; at the open end F + 1 would leave the range,
// so the stamp stays at kOpen.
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

// Durations are cut to whole microseconds: 1'500 ns adds 1 and drops the other 500 ns. Instants
// before 1970 are negative, so "across 1970" is -1 + 2 = 1. In the last two rows the seconds alone
// times 1'000'000 exceed int64, so the conversion must saturate as well as the sum.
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
    EXPECT_EQ(clock.peek(), c.next);
    EXPECT_EQ(clock.now(), c.next);
  }
  // A clock that starts at the open end issues that stamp again and again.
  FakeClock pinned(Instant{Instant::kMaxMicros});
  EXPECT_EQ(pinned.now(), kOpen);
  EXPECT_EQ(pinned.now(), kOpen);
}

using korvane::testing::LogCapture;

// Each test gets its own ledger file. Rows go in by direct SQL rather than through a clock, so a
// test can store stamps of the past, the far future or an impossible month.
class NewestRecordedAt : public ::testing::Test {
 protected:
  void SetUp() override { conn_ = open_ledger(dir_.file("ledger.db")); }

  // The values are pasted into the SQL unescaped, so they must not contain a single quote.
  // valid_from is fixed in 2000, before every recorded_at used here, so reading the wrong column
  // would show up as a different floor.
  void add_concept(std::string_view id, std::string_view recorded_at) {
    ASSERT_OK(conn_.execute("INSERT INTO concepts (id, title, valid_from, recorded_at) VALUES ('" +
                            std::string(id) + "', 't', '2000-01-01T00:00:00.000000Z', '" +
                            std::string(recorded_at) + "')"));
  }
  // The link runs from a to b, and the caller has added both concepts first.
  void add_link(std::string_view recorded_at) {
    ASSERT_OK(conn_.execute(
        "INSERT INTO links (source_id, target_id, edge_type, valid_from, recorded_at, weight) "
        "VALUES ('a', 'b', 'knows', '2000-01-01T00:00:00.000000Z', '" +
        std::string(recorded_at) + "', 1.0)"));
  }
  // forked_at and created_at get the same stamp, so the expected floor is the same whichever of
  // the two is read.
  void add_fork(std::string_view name, std::string_view at) {
    ASSERT_OK(conn_.execute(
        "INSERT INTO branches (branch_id, parent_id, forked_at, created_at) VALUES ('" +
        std::string(name) + "', 'main', '" + std::string(at) + "', '" + std::string(at) + "')"));
  }
  Result<std::optional<Instant>> newest(FutureStamps policy = {}) {
    return newest_recorded_at(conn_, policy);
  }

  // Declared before conn_ and so destroyed after it: the connection lets go of the file before the
  // directory object is torn down.
  TempDir dir_;
  sql::Connection conn_;
};

TEST_F(NewestRecordedAt, EmptyStoreHasNoFloorThoughTheTrunkHasAStamp) {
  // The trunk's row carries the wall clock of the file's creation; it is not a fork.
  auto trunk =
      testing::expect_ok(conn_.prepare("SELECT created_at FROM branches WHERE branch_id = 'main'"));
  // Makes sure the trunk really carries a well-formed stamp; without it the empty result below
  // would prove nothing.
  ASSERT_TRUE(testing::expect_ok(trunk.step()));
  ASSERT_TRUE(is_canonical(trunk.column_text(0)));
  const auto got = newest();
  ASSERT_OK(got);
  EXPECT_EQ(*got, std::nullopt);
}

// Each step adds a newer stamp to a different table and leaves the older ones in place, so every
// expected value can come only from the row just added.
TEST_F(NewestRecordedAt, TakesTheNewestOfConceptsLinksAndForks) {
  add_concept("a", "2001-01-01T00:00:00.000000Z");
  add_concept("b", "2002-01-01T00:00:00.000000Z");
  {
    const auto got = newest();
    ASSERT_OK(got);
    EXPECT_EQ(*got, at("2002-01-01T00:00:00.000000Z")) << "from concepts";
  }
  add_link("2003-01-01T00:00:00.000000Z");
  {
    const auto got = newest();
    ASSERT_OK(got);
    EXPECT_EQ(*got, at("2003-01-01T00:00:00.000000Z")) << "from links";
  }
  add_fork("b1", "2004-01-01T00:00:00.000000Z");
  {
    const auto got = newest();
    ASSERT_OK(got);
    EXPECT_EQ(*got, at("2004-01-01T00:00:00.000000Z")) << "from a fork";
  }
}

TEST_F(NewestRecordedAt, FutureStampPolicies) {
  constexpr int64_t kDay = 24 * kMicrosPerHour;
  const struct {
    const char* name;
    // The rows with a limit keep at least a second away from it, because the wall clock moves on
    // between building the stamp and the check.
    int64_t ahead;  // of the wall clock, in microseconds
    FutureStamps policy;
    bool refused;
  } cases[] = {
      {"default, under a day", kDay - kMicrosPerHour, {}, false},
      {"default, over a day", kDay + kMicrosPerHour, {}, true},
      {"zero tolerance, behind", -1'000'000, {FutureStamps::Mode::kTolerance, {}}, false},
      {"zero tolerance, a second ahead", 1'000'000, {FutureStamps::Mode::kTolerance, {}}, true},
      {"hour tolerance, inside",
       kMicrosPerHour / 2,
       {FutureStamps::Mode::kTolerance, Duration::from_secs(3600)},
       false},
      {"hour tolerance, outside",
       2 * kMicrosPerHour,
       {FutureStamps::Mode::kTolerance, Duration::from_secs(3600)},
       true},
      {"allow, a century ahead", 100 * 365 * kDay, {FutureStamps::Mode::kAllow, {}}, false},
  };
  int store = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new file for each case: a stamp left from an earlier row, such as the one a day and an
    // hour ahead, would otherwise still be the newest.
    conn_ = open_ledger(dir_.file("policy-" + std::to_string(store++) + ".db"));
    // The limit is the wall clock at some moment inside the call plus the tolerance, so it is
    // checked against the readings taken just before and just after.
    const Instant wall_before = wall_clock_now();
    const std::string stored = format_timestamp(plus(wall_before, c.ahead));
    add_concept("a", stored);
    const auto got = newest(c.policy);
    const Instant wall_after = wall_clock_now();
    if (!c.refused) {
      ASSERT_OK(got);
      EXPECT_EQ(*got, at(stored));
      continue;
    }
    ASSERT_FALSE(got.has_value());
    const auto* e = got.error().as<errors::FutureRecordedAt>();
    ASSERT_NE(e, nullptr) << got.error().message();
    EXPECT_EQ(e->stamp, stored);
    ASSERT_TRUE(is_canonical(e->limit)) << e->limit;
    // The default policy allows one day. The nanosecond part may be left out because the
    // tolerances in the table are whole seconds: 3600 gives 3'600'000'000 microseconds.
    const int64_t tolerance = c.policy.mode == FutureStamps::Mode::kDefault
                                  ? kDay
                                  : static_cast<int64_t>(c.policy.tolerance.secs) * 1'000'000;
    EXPECT_GE(at(e->limit), plus(wall_before, tolerance));
    EXPECT_LE(at(e->limit), plus(wall_after, tolerance));
  }
}

// Equality with a moving wall clock cannot be arranged, so the limit is pinned at the open end,
// where it stands still. A stamp is refused only when it lies past the limit.
TEST_F(NewestRecordedAt, AStampExactlyAtTheLimitPasses) {
  // A tolerance beyond the range pins the limit at the open end without overflow; the
  // open end itself is then exactly at the limit.
  add_concept("a", kOpen);
  const auto got = newest({FutureStamps::Mode::kTolerance,
                           Duration{std::numeric_limits<uint64_t>::max(), 999'999'999}});
  ASSERT_OK(got);
  EXPECT_EQ(*got, Instant{Instant::kMaxMicros});
}

TEST_F(NewestRecordedAt, UnparsableStoredValueWarnsAndGivesNoFloor) {
  // The schema checks only the shape, so month 13 can be stored.
  constexpr std::string_view kBad = "2024-13-01T00:00:00.000000Z";
  // The good stamp is older as text than the bad one, so the maximum is the bad value; the read
  // must not fall back to 2001.
  add_concept("a", "2001-01-01T00:00:00.000000Z");
  add_concept("b", kBad);
  // Started after the inserts, so the captured events are those of the read alone.
  LogCapture log;
  const auto got = newest();
  ASSERT_OK(got);
  EXPECT_EQ(*got, std::nullopt);

  const auto events = log.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, LogLevel::kWarn);
  EXPECT_EQ(events[0].target, "korvane::clock");
  // The parser's own message is computed again here so that this text follows it; the check below
  // then fixes the reason itself.
  EXPECT_EQ(events[0].message, "clock: failed to parse MAX(recorded_at)=" + quote_text(kBad) +
                                   ": " + parse_timestamp(kBad).error().message() +
                                   "; no floor applied");
  EXPECT_NE(events[0].message.find("month out of range"), std::string::npos);
}

}  // namespace
}  // namespace korvane
