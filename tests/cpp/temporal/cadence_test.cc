// The snapshot cadence: anchors only when due and only after a successful write, names
// each anchor after its seq, never retries on the timer alone, waits out a bulk load,
// honours files already in the directory, stops on its signal before the timer, and
// warns about a divergent newest link. A small threshold and a 2 ms poll keep every case fast.
#include "temporal/cadence.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "sql/connection_setup.h"
#include "support/ledger_rows.h"
#include "support/log_capture.h"
#include "support/test_support.h"
#include "temporal/anchor.h"
#include "temporal/snapshot_dir.h"
#include "temporal/snapshot_format.h"
#include "util/channel.h"
#include "util/quote.h"
#include "writer/metrics.h"

namespace korvane::temporal {
namespace {

using namespace std::chrono_literals;
using korvane::testing::expect_ok;
using korvane::testing::LogCapture;
using korvane::testing::stamp;
using korvane::testing::TempDir;

constexpr auto kPoll = 2ms;
constexpr auto kSeveralPolls = 40ms;

template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds limit = 5000ms) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return pred();
}

// A migrated ledger, a metrics block and a running cadence over them. Each write()
// appends one log row through the schema; turn() counts one successful actor turn.
class CadenceFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("kb.db");
    writer_ = korvane::testing::open_ledger(path_);
    snapshots_ = dir_.path() / "kb_snapshots";
    archive_ = dir_.path() / "kb_archive.db";
  }
  void TearDown() override { stop(); }

  void start(uint64_t every_entries, std::chrono::nanoseconds poll = kPoll) {
    auto conn = expect_ok(sql::open_ledger_reader(path_, std::nullopt));
    thread_.emplace(expect_ok(CadenceThread::spawn(
        std::move(conn), snapshots_, archive_, CadenceSettings{every_entries, poll}, signal_,
        CadenceCounters{successful_turns_of(metrics_), bulk_loads_, anchor_reading_})));
  }
  // Returns true when the thread ended within the limit.
  bool stop(std::chrono::milliseconds limit = 5000ms) {
    if (!thread_) return true;
    signal_->raise();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(thread_->join());
    thread_.reset();
    return std::chrono::steady_clock::now() - start < limit;
  }

  // Concepts c1, c2, ...: log row k is concept ck at stamp(k).
  void write(int rows = 1) {
    for (int i = 0; i < rows; ++i) {
      ++written_;
      ASSERT_OK(korvane::testing::upsert_concept(
          writer_,
          {.id = "c" + std::to_string(written_), .title = "t", .recorded_at = stamp(written_)}));
    }
  }
  void turn() { metrics_->successful_turns.fetch_add(1); }

  std::vector<int64_t> snapshot_seqs() const {
    std::vector<int64_t> seqs;
    for (const auto& file : list_snapshot_files(snapshots_).value_or(std::vector<SnapshotFile>{})) {
      seqs.push_back(file.seq);
    }
    std::sort(seqs.begin(), seqs.end());
    return seqs;
  }
  bool has_snapshot(int64_t seq) const {
    return std::filesystem::exists(snapshots_ / snapshot_file_name(seq));
  }

  TempDir dir_;
  std::string path_;
  sql::Connection writer_;
  std::filesystem::path snapshots_;
  std::filesystem::path archive_;
  std::shared_ptr<ActorMetrics> metrics_ = std::make_shared<ActorMetrics>();
  std::shared_ptr<StopSignal> signal_ = std::make_shared<StopSignal>();
  std::shared_ptr<std::atomic<uint32_t>> bulk_loads_ = std::make_shared<std::atomic<uint32_t>>(0);
  std::shared_ptr<std::atomic<bool>> anchor_reading_ = std::make_shared<std::atomic<bool>>(false);
  std::optional<CadenceThread> thread_;
  int written_ = 0;
};

TEST_F(CadenceFixture, AnchorsEveryEntriesAfterTheLastAnchor) {
  LogCapture capture;
  start(5);
  write(4);
  turn();
  std::this_thread::sleep_for(kSeveralPolls);
  EXPECT_TRUE(snapshot_seqs().empty()) << "head 4 is below the threshold of 5";

  write();
  turn();
  // The event follows the file's rename.
  constexpr std::string_view kAnchored = "snapshot cadence: anchored at seq ";
  ASSERT_TRUE(wait_until([&] { return !capture.matching(LogLevel::kDebug, kAnchored).empty(); }));
  EXPECT_TRUE(has_snapshot(5));
  const auto anchored = capture.matching(LogLevel::kDebug, kAnchored);
  ASSERT_EQ(anchored.size(), 1u);
  EXPECT_EQ(anchored[0].message, "snapshot cadence: anchored at seq 5 (" +
                                     quote_text((snapshots_ / snapshot_file_name(5)).string()) +
                                     ")");
  EXPECT_EQ(anchored[0].target, "korvane::temporal::snapshot");

  write(4);
  turn();
  std::this_thread::sleep_for(kSeveralPolls);
  EXPECT_EQ(snapshot_seqs(), std::vector<int64_t>{5}) << "head 9 is 4 past the anchor";
  write();
  turn();
  ASSERT_TRUE(wait_until([&] { return has_snapshot(10); }));
  EXPECT_EQ(snapshot_seqs(), (std::vector<int64_t>{5, 10}));
  // The anchor is the state at the head: every concept written so far.
  auto state = expect_ok(read_snapshot(snapshots_ / snapshot_file_name(10)));
  EXPECT_EQ(state.concepts.size(), 10u);
  EXPECT_EQ(state.timestamp, stamp(10));
  EXPECT_TRUE(capture.matching(LogLevel::kWarn, "").empty());
}

TEST_F(CadenceFixture, LooksOnlyAfterASuccessfulTurn) {
  LogCapture capture;
  start(3);
  // Rows past the threshold but no turn: the idle test never reaches the log.
  write(6);
  std::this_thread::sleep_for(kSeveralPolls);
  EXPECT_TRUE(snapshot_seqs().empty());
  turn();
  ASSERT_TRUE(wait_until([&] { return has_snapshot(6); }));
  EXPECT_TRUE(capture.matching(LogLevel::kWarn, "").empty());
}

TEST_F(CadenceFixture, ABulkLoadInFlightDefersTheAnchorUntilItEnds) {
  start(3);
  bulk_loads_->fetch_add(1);
  write(6);
  turn();
  std::this_thread::sleep_for(kSeveralPolls);
  EXPECT_TRUE(snapshot_seqs().empty()) << "anchored during the load";
  // The load's own writes are looked at once it ended, with no write after it.
  bulk_loads_->fetch_sub(1);
  ASSERT_TRUE(wait_until([&] { return has_snapshot(6); }));
}

TEST_F(CadenceFixture, EmptyLogIsSkippedWithoutAMessage) {
  LogCapture capture;
  start(1);
  turn();  // a write that added no log row (a key-value write, say)
  std::this_thread::sleep_for(kSeveralPolls);
  EXPECT_TRUE(snapshot_seqs().empty());
  EXPECT_TRUE(capture.events().empty());
}

TEST_F(CadenceFixture, FailedAnchorWaitsForTheNextSuccessfulTurn) {
  // A file where the directory should be: every anchor fails to save.
  std::ofstream(snapshots_) << "not a directory";
  LogCapture capture;
  start(2);
  write(2);
  turn();
  constexpr std::string_view kFailed = "snapshot cadence: failed to write an anchor: ";
  ASSERT_TRUE(wait_until([&] { return capture.matching(LogLevel::kWarn, kFailed).size() == 1; }));
  std::this_thread::sleep_for(kSeveralPolls);
  EXPECT_EQ(capture.matching(LogLevel::kWarn, kFailed).size(), 1u) << "retried on the timer";
  EXPECT_EQ(capture.matching(LogLevel::kWarn, kFailed)[0].target, "korvane::temporal::snapshot");

  turn();
  ASSERT_TRUE(wait_until([&] { return capture.matching(LogLevel::kWarn, kFailed).size() == 2; }));
}

TEST_F(CadenceFixture, FileAboveTheHeadPostponesTheFirstAnchor) {
  std::filesystem::create_directories(snapshots_);
  // Only its name counts for the start; the reconstruction skips its bytes.
  std::ofstream(snapshots_ / snapshot_file_name(20)) << "junk";
  LogCapture capture;  // the junk is skipped with warnings
  start(5);
  write(24);
  turn();
  std::this_thread::sleep_for(kSeveralPolls);
  EXPECT_EQ(snapshot_seqs(), std::vector<int64_t>{20});
  write();
  turn();
  ASSERT_TRUE(wait_until([&] { return has_snapshot(25); }));
}

TEST_F(CadenceFixture, StopWinsOverAReadyTimerAndEndsAWait) {
  // Raised before the first wait, with an anchor due: the task ends without a look.
  signal_->raise();
  write(3);
  turn();
  start(1, 0ns);
  EXPECT_TRUE(stop());
  EXPECT_TRUE(snapshot_seqs().empty());

  // Raised during a long wait: the task ends at once.
  signal_ = std::make_shared<StopSignal>();
  start(1, std::chrono::hours(1));
  std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(stop(1000ms));
}

TEST_F(CadenceFixture, WarnsWhenTheNewestLinkDiverges) {
  // A true snapshot at seq 3, then one at the log's cut at seq 7 that holds a wrong state
  // (a defect the link check exists to catch): the next anchor is built on it, and the
  // link check re-derives that anchor from the true one.
  write(3);
  {
    auto reader = expect_ok(sql::open_ledger_reader(path_, std::nullopt));
    expect_ok(anchor_snapshot(reader, stamp(3), std::nullopt, snapshots_));
  }
  LogCapture capture;
  start(3);
  write(4);
  MaterializedState damaged = MaterializedState::empty(stamp(7));
  damaged.seq_anchor = 7;
  damaged.concepts.emplace("ghost", NodeAttributes{.id = "ghost", .title = "boo"});
  expect_ok(save_snapshot(snapshots_, damaged));
  turn();
  constexpr std::string_view kDiverged = "snapshot cadence: the newest chain link DIVERGED at ";
  ASSERT_TRUE(wait_until([&] { return !capture.matching(LogLevel::kWarn, kDiverged).empty(); }));
  const auto warned = capture.matching(LogLevel::kWarn, kDiverged);
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].target, "korvane::temporal::snapshot");
  EXPECT_EQ(warned[0].message,
            std::string(kDiverged) + stamp(7) +
                ": 1 concepts against 7, 0 edges against 0; disagreements "
                "[\"c1\", \"c2\", \"c3\", \"c4\", \"c5\", \"c6\", \"c7\", \"ghost\"] []. "
                "The snapshots are a cache and can be deleted; the ledger is not implicated. Run "
                "Database::verify_snapshot_chain to find how far back it goes.");
}

}  // namespace
}  // namespace korvane::temporal
