// The seeding read of a ledger at open: the newest stored stamp, the future-stamp
// policy, and the warning for a stored value that does not parse.
#include "store/clock_seed.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sql/connection.h"
#include "sql/statement.h"
#include "support/log_capture.h"
#include "support/test_support.h"
#include "util/clock.h"
#include "util/log.h"
#include "util/quote.h"

namespace korvane {
namespace {

using testing::open_ledger;
using testing::TempDir;

constexpr int64_t kMicrosPerHour = 3'600'000'000;

using testing::at;
using testing::plus;

using korvane::testing::LogCapture;

class NewestRecordedAt : public ::testing::Test {
 protected:
  void SetUp() override { conn_ = open_ledger(dir_.file("ledger.db")); }

  void add_concept(std::string_view id, std::string_view recorded_at) {
    ASSERT_OK(conn_.execute("INSERT INTO concepts (id, title, valid_from, recorded_at) VALUES ('" +
                            std::string(id) + "', 't', '2000-01-01T00:00:00.000000Z', '" +
                            std::string(recorded_at) + "')"));
  }
  void add_link(std::string_view recorded_at) {
    ASSERT_OK(conn_.execute(
        "INSERT INTO links (source_id, target_id, edge_type, valid_from, recorded_at, weight) "
        "VALUES ('a', 'b', 'knows', '2000-01-01T00:00:00.000000Z', '" +
        std::string(recorded_at) + "', 1.0)"));
  }
  void add_fork(std::string_view name, std::string_view at) {
    ASSERT_OK(conn_.execute(
        "INSERT INTO branches (branch_id, parent_id, forked_at, created_at) VALUES ('" +
        std::string(name) + "', 'main', '" + std::string(at) + "', '" + std::string(at) + "')"));
  }
  Result<std::optional<Instant>> newest(FutureStamps policy = {}) {
    return newest_recorded_at(conn_, policy);
  }

  TempDir dir_;
  sql::Connection conn_;
};

TEST_F(NewestRecordedAt, EmptyStoreHasNoFloorThoughTheTrunkHasAStamp) {
  // The trunk's row carries the wall clock of the file's creation; it is not a fork.
  auto trunk =
      testing::expect_ok(conn_.prepare("SELECT created_at FROM branches WHERE branch_id = 'main'"));
  ASSERT_TRUE(testing::expect_ok(trunk.step()));
  ASSERT_TRUE(is_canonical(trunk.column_text(0)));
  const auto got = newest();
  ASSERT_OK(got);
  EXPECT_EQ(*got, std::nullopt);
}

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
    conn_ = open_ledger(dir_.file("policy-" + std::to_string(store++) + ".db"));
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
    const int64_t tolerance = c.policy.mode == FutureStamps::Mode::kDefault
                                  ? kDay
                                  : static_cast<int64_t>(c.policy.tolerance.secs) * 1'000'000;
    EXPECT_GE(at(e->limit), plus(wall_before, tolerance));
    EXPECT_LE(at(e->limit), plus(wall_after, tolerance));
  }
}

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
  add_concept("a", "2001-01-01T00:00:00.000000Z");
  add_concept("b", kBad);
  LogCapture log;
  const auto got = newest();
  ASSERT_OK(got);
  EXPECT_EQ(*got, std::nullopt);

  const auto events = log.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, LogLevel::kWarn);
  EXPECT_EQ(events[0].target, "korvane::clock");
  EXPECT_EQ(events[0].message, "clock: failed to parse MAX(recorded_at)=" + quote_text(kBad) +
                                   ": " + parse_timestamp(kBad).error().message() +
                                   "; no floor applied");
  EXPECT_NE(events[0].message.find("month out of range"), std::string::npos);
}

}  // namespace
}  // namespace korvane
