// The write connection's automatic checkpoint and its copier: what a commit copies, what
// it leaves to the copier, and how a copier's round takes the write lock.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "sql/checkpoint_follow_up.h"
#include "sql/checkpoint_pass.h"
#include "sql/connection.h"
#include "sql/connection_setup.h"
#include "sql/engine_error.h"
#include "sql/fault_injection.h"
#include "sql/transaction.h"
#include "sql/wal_copier.h"
#include "support/test_support.h"

namespace korvane::sql {
namespace {

using korvane::testing::expect_ok;
using korvane::testing::TempDir;
using namespace std::chrono_literals;

// A raw handle on the file, its WAL opened by a read.
struct RawHandle {
  sqlite3* db = nullptr;
  explicit RawHandle(const std::string& path) {
    EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, "SELECT COUNT(*) FROM t", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  ~RawHandle() { sqlite3_close(db); }
  RawHandle(const RawHandle&) = delete;
  RawHandle& operator=(const RawHandle&) = delete;
};

// What the WAL index's header says: the frames in the WAL (mxFrame, byte 16) and those
// copied back into the file (nBackfill, byte 96), in the machine's byte order.
struct WalIndex {
  uint32_t frames = 0;
  uint32_t copied = 0;
};

WalIndex wal_index(const std::string& path) {
  std::ifstream index(path + "-shm", std::ios::binary);
  char head[100] = {};
  index.read(head, sizeof head);
  WalIndex read;
  std::memcpy(&read.frames, head + 16, sizeof read.frames);
  std::memcpy(&read.copied, head + 96, sizeof read.copied);
  return read;
}

// A write connection whose copier runs only when the test calls it.
Connection open_writer(const std::string& path, int pages) {
  Connection writer = expect_ok(open_connection(path, Connection::Access::kReadWriteCreate));
  EXPECT_TRUE(configure_ledger_connection(writer, std::nullopt).has_value());
  writer.follow_checkpoints(pages, BacklogCopier::kCaller);
  EXPECT_TRUE(writer.execute("CREATE TABLE IF NOT EXISTS t (x)").has_value());
  return writer;
}

// Another writer of the file, without a checkpoint of its own.
Connection open_plain_writer(const std::string& path) {
  Connection conn = expect_ok(open_connection(path, Connection::Access::kReadWriteCreate));
  EXPECT_TRUE(configure_ledger_connection(conn, std::nullopt).has_value());
  EXPECT_TRUE(conn.execute("PRAGMA wal_autocheckpoint = 0").has_value());
  return conn;
}

// `rows` rows of about a page each, in one transaction: about as many frames.
void write_pages(const Connection& conn, int rows) {
  ASSERT_OK(
      conn.execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                   std::to_string(rows) + ") INSERT INTO t SELECT randomblob(3500) FROM n"));
}

// A read transaction on its own connection, holding its snapshot until it ends.
struct HeldRead {
  Connection conn;
  explicit HeldRead(const std::string& path)
      : conn(expect_ok(open_ledger_reader(path, std::nullopt))) {
    EXPECT_TRUE(conn.execute("BEGIN").has_value());
    EXPECT_TRUE(conn.execute("SELECT COUNT(*) FROM t").has_value());
  }
  void end() { EXPECT_TRUE(conn.execute("COMMIT").has_value()); }
};

TEST(CheckpointFollowUp, ACheckpointAReaderHeldBackIsNotedUntilACopierRoundFinishesIt) {
  TempDir dir;
  const std::string path = dir.file("kb.db");
  Connection writer = open_writer(path, 4);
  for (int i = 0; i < 8; ++i)
    write_pages(writer, 1);
  EXPECT_FALSE(writer.checkpoint_behind());  // nothing held it back

  HeldRead reader(path);
  for (int i = 0; i < 8; ++i)
    write_pages(writer, 1);
  Connection moved = std::move(writer);  // the hook's state goes with the handle
  EXPECT_TRUE(moved.checkpoint_behind());
  ASSERT_OK(moved.TEST_copy_backlog());
  EXPECT_TRUE(moved.checkpoint_behind());  // the reader still holds it back

  reader.end();
  ASSERT_OK(moved.TEST_copy_backlog());
  EXPECT_FALSE(moved.checkpoint_behind());

  // Behind again, then a WAL that starts again clears it without a round.
  HeldRead again(path);
  for (int i = 0; i < 8; ++i)
    write_pages(moved, 1);
  EXPECT_TRUE(moved.checkpoint_behind());
  again.end();
  ASSERT_OK(moved.execute("PRAGMA wal_checkpoint(TRUNCATE)"));
  write_pages(moved, 1);
  EXPECT_FALSE(moved.checkpoint_behind());
  ASSERT_OK(moved.close());
}

TEST(CheckpointFollowUp, ACommitLeavesABacklogToTheCopierAndTheFileIsCutBackInSteps) {
  TempDir dir;
  const std::string path = dir.file("kb.db");
  Connection writer = open_writer(path, 64);
  ASSERT_OK(writer.execute("PRAGMA journal_size_limit = " + std::to_string(kWalKeptBytes)));
  write_pages(writer, 1);
  HeldRead reader(path);
  // A WAL file past the size kept and one step more, in frames of 4 KiB.
  write_pages(writer, 30'000);
  const WalIndex held = wal_index(path);
  ASSERT_GT(held.frames, 30'000u);
  reader.end();

  // A one-row write after the reader ended copies nothing of the backlog.
  write_pages(writer, 1);
  EXPECT_EQ(wal_index(path).copied, held.copied);
  EXPECT_TRUE(writer.checkpoint_behind());
  ASSERT_OK(writer.TEST_copy_backlog());
  EXPECT_FALSE(writer.checkpoint_behind());

  // The WAL starts again at the next writes, and each start cuts its file by a step at
  // most, down to the size kept.
  auto size = static_cast<int64_t>(std::filesystem::file_size(path + "-wal"));
  int writes = 0;
  while (size > kWalKeptBytes && writes < 2'000) {
    write_pages(writer, 1);
    ++writes;
    const auto now = static_cast<int64_t>(std::filesystem::file_size(path + "-wal"));
    EXPECT_LE(size - now, kWalCutStep) << "after " << writes << " writes";
    size = now;
  }
  EXPECT_LE(size, kWalKeptBytes) << "after " << writes << " writes";
  ASSERT_OK(writer.close());
}

TEST(CheckpointFollowUp, ARoundCopiesUnderTheLockOnlyWhatItCountedJustBefore) {
  TempDir dir;
  const std::string path = dir.file("kb.db");
  Connection writer = open_writer(path, 64);
  Connection other = open_plain_writer(path);
  HeldRead reader(path);
  write_pages(writer, 5'000);  // a backlog past the bound
  reader.end();
  ASSERT_TRUE(writer.checkpoint_behind());

  // Another writer commits more than the bound after the round's first pass counted the
  // WAL; under the lock the round then copies only what it counted again right before.
  TEST_arm_fault(FaultPlan{.site = FaultSite::Checkpoint, .nth = 2, .path = path, .hook = [&] {
                             write_pages(other, 4'500);
                           }});
  WalIndex before_lock;
  TEST_arm_fault(
      FaultPlan{.site = FaultSite::Checkpoint, .path = path, .sql_prefix = "FULL", .hook = [&] {
                  before_lock = wal_index(path);
                }});
  ASSERT_OK(writer.TEST_copy_backlog());
  EXPECT_EQ(TEST_pending_faults(), 0u);
  TEST_disarm_faults();
  const WalIndex after = wal_index(path);
  EXPECT_EQ(after.copied, after.frames);
  EXPECT_GT(after.frames, 4'500u);  // the other writer's (the first pass copied all)
  EXPECT_EQ(after.copied - before_lock.copied, 0u) << "frames copied under the write lock";
  EXPECT_FALSE(writer.checkpoint_behind());
}

TEST(CheckpointFollowUp, ARoundWaitsItsTurnForTheLockOnceTheWalRanLong) {
  TempDir dir;
  const std::string path = dir.file("kb.db");
  struct Case {
    const char* name;
    int rows;          // written while a reader held the WAL back
    bool checkpoints;  // another connection's checkpoint waits for the lock too, holding
                       // the checkpointer's lock, as several writers' own checkpoints do
    bool waits;        // past kHeldLockFactor thresholds: the round waits for the locks
  };
  const Case cases[] = {{"short", 100, false, false},
                        {"long", 1'000, false, true},
                        {"short beside a checkpoint", 100, true, false},
                        {"long beside a checkpoint", 1'000, true, true}};
  for (const Case& c : cases) {
    Connection writer = open_writer(path, 64);
    Connection other = open_plain_writer(path);
    HeldRead reader(path);
    write_pages(writer, c.rows);
    reader.end();
    ASSERT_TRUE(writer.checkpoint_behind()) << c.name;
    // Another writer holds the lock for a while, as several writers keep it held.
    auto turn = expect_ok(Transaction::begin(other, Transaction::Behavior::kImmediate));
    std::thread checkpoint;
    std::atomic<bool> checkpoint_waits{false};
    if (c.checkpoints) {
      checkpoint = std::thread([&] {
        sqlite3* db = nullptr;
        EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK) << c.name;
        // The engine opens the WAL at a read.
        EXPECT_EQ(sqlite3_exec(db, "SELECT COUNT(*) FROM t", nullptr, nullptr, nullptr), SQLITE_OK);
        // Called only while the checkpoint holds the checkpointer's lock.
        sqlite3_busy_handler(
            db,
            [](void* waits, int count) {
              static_cast<std::atomic<bool>*>(waits)->store(true);
              std::this_thread::sleep_for(1ms);
              return count < 5'000 ? 1 : 0;
            },
            &checkpoint_waits);
        EXPECT_EQ(sqlite3_wal_checkpoint_v2(db, "main", SQLITE_CHECKPOINT_FULL, nullptr, nullptr),
                  SQLITE_OK)
            << c.name;
        sqlite3_close(db);
      });
      for (int waited = 0; !checkpoint_waits && waited < 5'000; ++waited)
        std::this_thread::sleep_for(1ms);
      EXPECT_TRUE(checkpoint_waits) << c.name;
    }
    std::thread release([&] {
      std::this_thread::sleep_for(200ms);
      EXPECT_TRUE(turn.commit().has_value());
    });
    ASSERT_OK(writer.TEST_copy_backlog());
    release.join();
    if (checkpoint.joinable()) checkpoint.join();
    EXPECT_EQ(writer.checkpoint_behind(), !c.waits) << c.name;
    ASSERT_OK(writer.close());
    ASSERT_OK(other.close());
  }
}

TEST(CheckpointFollowUp, AWritersLockedPassWaitsOutOtherWritersLocksButNoReader) {
  TempDir dir;
  const std::string path = dir.file("kb.db");
  enum class Holder : uint8_t { kWriteLock, kCheckpointerLock, kReader };
  struct Case {
    const char* name;
    Holder holder;
    std::chrono::milliseconds wait;
    bool copies_all;
  };
  const Case cases[] = {{"write lock, no wait", Holder::kWriteLock, 0ms, false},
                        {"write lock", Holder::kWriteLock, 5s, true},
                        {"checkpointer's lock, no wait", Holder::kCheckpointerLock, 0ms, false},
                        {"checkpointer's lock", Holder::kCheckpointerLock, 5s, true},
                        {"reader", Holder::kReader, 5s, false}};
  for (const Case& c : cases) {
    {
      Connection other = open_plain_writer(path);
      ASSERT_OK(other.execute("CREATE TABLE IF NOT EXISTS t (x)"));
      std::optional<HeldRead> reader;
      if (c.holder == Holder::kReader) reader.emplace(path);
      write_pages(other, 10);
      RawHandle pass_side(path);
      // Another writer holds the write lock a while; beside it, another pass waits for
      // that lock holding the checkpointer's, as a copier's does among several writers.
      std::optional<Transaction> turn;
      std::thread checkpoint;
      std::atomic<bool> checkpoint_waits{false};
      if (c.holder != Holder::kReader) {
        turn.emplace(expect_ok(Transaction::begin(other, Transaction::Behavior::kImmediate)));
      }
      if (c.holder == Holder::kCheckpointerLock) {
        checkpoint = std::thread([&] {
          RawHandle held(path);
          sqlite3_busy_handler(
              held.db,
              [](void* waits, int count) {
                static_cast<std::atomic<bool>*>(waits)->store(true);
                std::this_thread::sleep_for(1ms);
                return count < 5'000 ? 1 : 0;
              },
              &checkpoint_waits);
          EXPECT_EQ(
              sqlite3_wal_checkpoint_v2(held.db, "main", SQLITE_CHECKPOINT_FULL, nullptr, nullptr),
              SQLITE_OK)
              << c.name;
        });
        for (int waited = 0; !checkpoint_waits && waited < 5'000; ++waited)
          std::this_thread::sleep_for(1ms);
        ASSERT_TRUE(checkpoint_waits) << c.name;
      }
      std::thread release([&] {
        std::this_thread::sleep_for(50ms);
        if (turn) {
          EXPECT_TRUE(turn->commit().has_value()) << c.name;
        }
      });
      const auto started = std::chrono::steady_clock::now();
      const CheckpointPass pass = locked_pass_waiting_writers(pass_side.db, c.wait);
      const auto took = std::chrono::steady_clock::now() - started;
      release.join();
      if (checkpoint.joinable()) checkpoint.join();
      EXPECT_EQ(pass.copied_all(), c.copies_all) << c.name;
      EXPECT_LT(took, 2s) << c.name;  // a reader's snapshot ends the wait at once
      if (reader) reader->end();
      ASSERT_OK(other.close());
    }
    std::filesystem::remove(path);
    std::filesystem::remove(path + "-wal");
    std::filesystem::remove(path + "-shm");
  }
}

TEST(CheckpointFollowUp, ACommitPastTheHardBoundWaitsForTheCopier) {
  TempDir dir;
  const std::string path = dir.file("kb.db");
  Connection writer = expect_ok(open_connection(path, Connection::Access::kReadWriteCreate));
  ASSERT_OK(configure_ledger_connection(writer, std::nullopt));
  writer.follow_checkpoints(64);  // with its copier's thread
  ASSERT_OK(writer.execute("CREATE TABLE t (x)"));
  // The copier's first pass cannot start until the WAL has run past the hard bound and a
  // moment more, as if the disk were busy: a writer must not outrun it meanwhile.
  std::atomic<bool> released{false};
  TEST_arm_fault(
      FaultPlan{.site = FaultSite::Checkpoint, .path = path, .sql_prefix = "PASSIVE", .hook = [&] {
                  while (!released)
                    std::this_thread::sleep_for(1ms);
                }});
  std::thread release([&] {
    while (wal_index(path).frames <= static_cast<uint32_t>(hard_wal_frames(64))) {
      std::this_thread::sleep_for(1ms);
    }
    std::this_thread::sleep_for(10ms);
    released = true;
  });
  // Commits past what one commit may copy, each left to the copier; the fourth crosses
  // the hard bound and waits for the copier (its wait is far longer than the moment).
  for (int i = 0; i < 4; ++i)
    write_pages(writer, 5'000);
  const bool waited = released;
  release.join();
  TEST_disarm_faults();
  EXPECT_TRUE(waited) << "a commit past the hard bound went on before the copier could copy";
  ASSERT_OK(writer.close());
}

// A write of `rows` pages in a transaction of its own, begun as the store begins them.
void write_pages_in_transaction(const Connection& conn, int rows) {
  Transaction transaction = expect_ok(Transaction::begin(conn, Transaction::Behavior::kImmediate));
  write_pages(conn, rows);
  ASSERT_OK(transaction.commit());
}

// A write connection with its copier's thread, whose copier cannot pass (the first
// checkpoint pass the file sees waits) until `released`, as on a machine too busy to run
// it: the WAL is then written past the hard bound.
struct StalledCopier {
  std::atomic<bool> released{false};
  Connection writer;
  explicit StalledCopier(const std::string& path)
      : writer(expect_ok(open_connection(path, Connection::Access::kReadWriteCreate))) {
    EXPECT_TRUE(configure_ledger_connection(writer, std::nullopt).has_value());
    writer.follow_checkpoints(64);
    EXPECT_TRUE(writer.execute("CREATE TABLE t (x)").has_value());
    TEST_arm_fault(FaultPlan{.site = FaultSite::Checkpoint, .path = path, .hook = [this] {
                               while (!released)
                                 std::this_thread::sleep_for(1ms);
                             }});
    // Each left to the copier; the fourth crosses the bound.
    for (int i = 0; i < 4; ++i)
      write_pages(writer, 5'000);
  }
  ~StalledCopier() {
    released = true;
    TEST_disarm_faults();
  }
};

TEST(CheckpointFollowUp, AWritePastTheHardBoundWaitsUntilTheCopierCaughtUpHoweverLong) {
  TempDir dir;
  const std::string path = dir.file("kb.db");
  StalledCopier stalled(path);
  const uint32_t crossed = wal_index(path).frames;
  ASSERT_GT(crossed, static_cast<uint32_t>(hard_wal_frames(64)));
  // The copier stays stalled for longer than any commit's own wait for it.
  std::thread release([&] {
    std::this_thread::sleep_for(2 * kLongestBackPressure);
    stalled.released = true;
  });
  uint32_t furthest = 0;
  for (int i = 0; i < 10; ++i) {
    write_pages_in_transaction(stalled.writer, 500);
    furthest = std::max(furthest, wal_index(path).frames);
  }
  const bool waited = stalled.released;
  release.join();
  EXPECT_TRUE(waited) << "the writes went on before the copier could copy";
  // The first write after the copy started the WAL again.
  EXPECT_LT(furthest, crossed);
  ASSERT_OK(stalled.writer.close());
}

TEST(CheckpointFollowUp, AWriteThatWaitedOutTheCopyOfAWalPastTheBoundFailsBusyWritingNothing) {
  TempDir dir;
  const std::string path = dir.file("kb.db");
  StalledCopier stalled(path);
  const uint32_t crossed = wal_index(path).frames;
  const auto began = std::chrono::steady_clock::now();
  const Status waited = stalled.writer.TEST_await_wal_room(100ms);
  EXPECT_GE(std::chrono::steady_clock::now() - began, 100ms);
  ASSERT_FALSE(waited.has_value());
  EXPECT_TRUE(held_by_another_connection(waited.error()));
  EXPECT_NE(waited.error().message().find("database is locked: the write-ahead log ran past its "
                                          "bound of 16384 frames"),
            std::string::npos)
      << waited.error().message();
  EXPECT_EQ(wal_index(path).frames, crossed);
  // Once the copier caught up, the write goes on.
  stalled.released = true;
  ASSERT_OK(stalled.writer.TEST_await_wal_room(10s));
  write_pages_in_transaction(stalled.writer, 10);
  EXPECT_LT(wal_index(path).frames, crossed);
  ASSERT_OK(stalled.writer.close());
}

}  // namespace
}  // namespace korvane::sql
