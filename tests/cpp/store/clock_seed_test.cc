// The seeding read of a ledger at open: the newest stored stamp, the future-stamp
// policy, the warning for a stored value that does not parse, and the snapshots' floor.
#include "store/clock_seed.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "sql/connection.h"
#include "sql/statement.h"
#include "support/log_capture.h"
#include "support/test_support.h"
#include "temporal/snapshot_dir.h"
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

TEST_F(NewestRecordedAt, TakesTheNewestOfConceptsLinksTheLogAndForks) {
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
  // A log event no row keeps, as a branch archive logs one: every write stamps past it.
  ASSERT_OK(conn_.execute(
      "INSERT INTO transaction_log (table_name, entity_id, operation, payload, recorded_at, "
      "branch_id) VALUES ('branches', 'gone|2004-01-01T00:00:00.000000Z', 'A', '{\"v\":1}', "
      "'2005-01-01T00:00:00.000000Z', 'main')"));
  const auto got = newest();
  ASSERT_OK(got);
  EXPECT_EQ(*got, at("2005-01-01T00:00:00.000000Z")) << "from the log";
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

// The snapshots' floor over a ledger that logged entry 1 at kT1 and entries 2 and 3 at
// kT2 (one write of two rows), weighed past a stored stamp kT0 before them all, as open
// weighs a claim that only a row an archive session moved could carry. A file whose
// payload is damaged behind a sound header warns when it is read in full, so the
// warnings tell that open reads no payload.
class NewestSnapshotFloor : public NewestRecordedAt {
 protected:
  static constexpr std::string_view kT0 = "2019-12-30T00:00:00.000000Z";
  static constexpr std::string_view kT1 = "2019-12-31T00:00:00.000000Z";
  static constexpr std::string_view kT2 = "2020-01-01T00:00:00.000000Z";

  void SetUp() override {
    NewestRecordedAt::SetUp();
    add_concept("a", kT1);
    add_concept("b", kT2);
    add_concept("c", kT2);
  }
  // A snapshot claiming the state at `instant`, anchored at log entry `seq`.
  void plant(std::string_view instant, int64_t seq, bool damaged) {
    MaterializedState state;
    state.seq_anchor = seq;
    state.timestamp = std::string(instant);
    auto saved = temporal::save_snapshot(snapshots_, state);
    ASSERT_OK(saved);
    if (!damaged) return;
    std::string bytes;
    {
      std::ifstream in(*saved, std::ios::binary);
      bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    bytes.back() = static_cast<char>(bytes.back() ^ 0xFF);  // the checksum fails
    std::ofstream(*saved, std::ios::binary | std::ios::trunc) << bytes;
  }
  std::optional<Instant> floor() {
    return newest_snapshot_floor(conn_, snapshots_, std::nullopt, at(kT0), {});
  }

  std::filesystem::path snapshots_ = dir_.file("ledger_snapshots");
};

TEST_F(NewestSnapshotFloor, CountsOnlyCutsOfThisLogAndReadsNoPayload) {
  const std::string ahead = format_timestamp(plus(wall_clock_now(), 48 * kMicrosPerHour));
  const std::string other = "it describes another history than this store's log";
  struct Planted {
    std::string instant;
    int64_t seq;
    bool damaged;
  };
  // Each skipped cut appears once in the table: a file is warned about once per process.
  const struct {
    const char* name;
    std::vector<Planted> files;
    std::optional<std::string> floor;
    std::vector<std::string> warnings;  // one event each, in order: fragments it holds
  } cases[] = {
      {"a cut of this log counts on its header: the damaged body is not read",
       {{std::string(kT2), 3, true}},
       std::string(kT2),
       {}},
      {"at or before the stored stamp: passed over unread", {{std::string(kT0), 1, true}}, {}, {}},
      {"the row at its anchor was recorded at another instant",
       {{"2020-01-01T12:00:00.000000Z", 3, false}},
       {},
       {other + " (the log's row at seq_id 3 was recorded at " + std::string(kT2) +
        ", not at the snapshot's instant 2020-01-01T12:00:00.000000Z)"}},
      {"anchored inside one write: the next row is not after it",
       {{std::string(kT2), 2, false}},
       {},
       {other + " (the log's row after seq_id 2, at seq_id 3, was recorded at " + std::string(kT2) +
        ", not after"}},
      {"anchored past every row at an instant within the log's history",
       {{std::string(kT1), 9, false}},
       {},
       {other + " (the log holds no row at or after seq_id 9"}},
      {"anchored past every row at an instant past this view: passed over in silence",
       {{"2020-01-03T00:00:00.000000Z", 9, false}},
       {},
       {}},
      {"anchored at no row", {{"2020-01-02T00:00:00.000000Z", 0, false}}, {}, {}},
      {"past the wall clock's tolerance: passed over unread",
       {{ahead, 3, false}},
       {},
       {"past the wall clock's tolerance"}},
      {"the newest cut of this log wins over a newer claim of another history",
       {{std::string(kT1), 1, true}, {"2020-01-02T00:00:00.000000Z", 2, false}},
       std::string(kT1),
       {other}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(snapshots_);
    for (const Planted& file : c.files)
      plant(file.instant, file.seq, file.damaged);
    // A second open finds the same files: another history's is not warned about again,
    // while the tolerance, which is no file's fault, is.
    for (const bool again : {false, true}) {
      LogCapture log;
      const auto got = floor();
      EXPECT_EQ(got, c.floor ? std::optional<Instant>(at(*c.floor)) : std::nullopt);
      std::vector<std::string> expected;
      for (const std::string& warning : c.warnings) {
        if (!again || warning.find(other) == std::string::npos) expected.push_back(warning);
      }
      const auto events = log.events();
      ASSERT_EQ(events.size(), expected.size()) << (again ? "again" : "first");
      for (size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i].level, LogLevel::kWarn);
        EXPECT_NE(events[i].message.find(expected[i]), std::string::npos) << events[i].message;
      }
    }
  }
}

}  // namespace
}  // namespace korvane
