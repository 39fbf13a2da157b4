// WalCopier: its rounds, its thread and the connection the thread owns.
#include "sql/wal_copier.h"

#include <sqlite3.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

#include "sql/checkpoint_follow_up.h"
#include "sql/checkpoint_pass.h"
#include "sql/connection.h"
#include "sql/connection_setup.h"
#include "util/log.h"

namespace korvane::sql {

struct WalCopier::Shared {
  std::mutex mutex;
  std::condition_variable changed;
  bool woken = false;             // GUARDED_BY(mutex)
  bool stopping = false;          // GUARDED_BY(mutex)
  sqlite3* db = nullptr;          // GUARDED_BY(mutex): the copier's handle while open
  std::atomic<bool> stop{false};  // read between the waits for the lock
};

namespace {

constexpr std::string_view kLogTarget = "korvane::connection";
// The most unlocked passes of one round (invariant 2).
constexpr int kPassesPerRound = 8;

}  // namespace

Result<WalCopier::Round> WalCopier::copy_round(const Connection& conn, int pages,
                                               WalBacklog& backlog, const std::atomic<bool>* stop) {
  sqlite3* db = conn.db_;
  std::atomic<bool>& behind = backlog.behind;
  const auto failed = [&](int rc) {
    behind.store(false, std::memory_order_release);  // as checkpoint_follow_up.h's failure
    return fail(engine_failure(db, rc));
  };
  // Invariant (2): unlocked passes until one found at most kLockedCheckpointFrames to copy
  // and left nothing; then the locked pass, again until the wait for the lock ran out. What
  // a pass found is what it copied past the WAL index's count before it; a pass that saw
  // the WAL start again found an unknown share, and another follows.
  const auto waits_until = std::chrono::steady_clock::now() + kCopierLockWait;
  for (;;) {
    std::optional<int> copied_before = backfilled_frames(db);
    CheckpointPass pass;
    for (int passes = 1;; ++passes) {
      // Invariant (5): the commits past the bound wait while this pass may copy; the
      // reader that held the WAL back may have ended, and then this pass copies all it
      // left, the longest copy of all.
      backlog.reader_holds.store(false, std::memory_order_release);
      pass = passive_pass(db);
      if (pass.rc == SQLITE_BUSY) {
        // Another checkpoint runs: a commit's, some milliseconds. Once the WAL ran long,
        // several writers' commits keep one running nearly always; the round waits its
        // turn for that lock as for the write lock.
        const bool waits_turn =
            backlog.frames.load(std::memory_order_acquire) >= kHeldLockFactor * pages;
        if (!waits_turn || stop_raised(stop) || std::chrono::steady_clock::now() >= waits_until) {
          return Round::kHeldBack;
        }
        sqlite3_sleep(1);
        copied_before = backfilled_frames(db);  // what the other one copied is not found
        --passes;
        continue;
      }
      if (pass.rc != SQLITE_OK) return failed(pass.rc);
      const bool known = copied_before && pass.copied >= *copied_before;
      if (known && pass.left() != 0 && pass.copied == *copied_before) {
        backlog.reader_holds.store(true, std::memory_order_release);
        return Round::kHeldBack;  // a reader's snapshot holds the rest
      }
      if (known && pass.copied > *copied_before) {
        backlog.reader_holds.store(false, std::memory_order_release);
      }
      if (known && pass.left() == 0 && pass.copied - *copied_before <= kLockedCheckpointFrames) {
        break;
      }
      // Readers that come and go while writers commit can leave frames behind every
      // pass; the next round tries again.
      if (stop_raised(stop) || passes == kPassesPerRound) return Round::kHeldBack;
      copied_before = pass.copied;
    }
    const bool waits_turn = pass.frames >= kHeldLockFactor * pages;
    const CheckpointPass locked =
        locked_pass(db, waits_turn ? kLockAttempt : std::chrono::milliseconds(0), stop);
    if (locked.rc != SQLITE_OK && locked.rc != SQLITE_BUSY) return failed(locked.rc);
    if (locked.copied_all()) break;
    // Another checkpoint or writer held its lock through the pass's turn, or a reader.
    if (!waits_turn || stop_raised(stop) || std::chrono::steady_clock::now() >= waits_until) {
      return Round::kHeldBack;
    }
  }
  backlog.reader_holds.store(false, std::memory_order_release);
  behind.store(false, std::memory_order_release);  // invariant (3)
  return Round::kCaughtUp;
}

namespace {

// The copier's connection: the store's, on the shared file layer as the write connection
// is (a checkpoint writes the file and may cut it, which that layer must see), with no
// automatic checkpoint of its own (it never commits a frame).
Result<Connection> open_copier_connection(const std::string& path) {
  auto conn = open_connection(path, Connection::Access::kReadWriteCreate, {},
                              Connection::FileLayer::kSharedMap);
  if (!conn) return conn;
  if (auto done = configure_ledger_connection(*conn, std::nullopt); !done) {
    return fail(std::move(done.error()));
  }
  if (auto done = conn->execute("PRAGMA wal_autocheckpoint = 0"); !done) {
    return fail(std::move(done.error()));
  }
  return conn;
}

}  // namespace

void WalCopier::run(Shared& shared, const std::string& path, int pages, WalBacklog& backlog) {
  std::optional<Connection> conn;
  std::chrono::milliseconds retry = kFirstCopyRetry;
  uint64_t commits_seen = backlog.commits.load(std::memory_order_acquire);
  for (;;) {
    bool woken = false;
    {
      std::unique_lock lock(shared.mutex);
      const auto ready = [&] { return shared.stopping || shared.woken; };
      if (backlog.behind.load(std::memory_order_acquire)) {
        shared.changed.wait_for(lock, retry, ready);  // invariant (1)
      } else {
        retry = kFirstCopyRetry;
        shared.changed.wait(lock, ready);
      }
      if (shared.stopping) break;
      woken = std::exchange(shared.woken, false);
    }
    if (!backlog.behind.load(std::memory_order_acquire)) continue;
    const uint64_t commits = backlog.commits.load(std::memory_order_acquire);
    if (!woken && commits != commits_seen) {
      commits_seen = commits;  // invariant (1): the commits try again themselves
      continue;
    }
    commits_seen = commits;
    if (!conn) {
      auto opened = open_copier_connection(path);
      if (!opened) {
        log_warn(kLogTarget,
                 "the WAL copier could not open its connection: " + opened.error().message());
        retry = std::min(retry * 2, kLastCopyRetry);
        continue;
      }
      conn.emplace(std::move(*opened));
      std::lock_guard lock(shared.mutex);
      shared.db = conn->db_;
    }
    auto round = copy_round(*conn, pages, backlog, &shared.stop);
    if (!round && !shared.stop.load(std::memory_order_acquire)) {
      log_warn(kLogTarget, "the WAL copier's round failed: " + round.error().message());
    }
    if (!backlog.behind.load(std::memory_order_acquire) ||
        backlog.reader_holds.load(std::memory_order_acquire)) {
      std::lock_guard lock(shared.mutex);
      shared.changed.notify_all();  // invariant (5): the commits held back go on
    }
    retry =
        round && *round == Round::kCaughtUp ? kFirstCopyRetry : std::min(retry * 2, kLastCopyRetry);
  }
  {
    std::lock_guard lock(shared.mutex);
    shared.db = nullptr;  // no interrupt reaches a closing handle
  }
  if (conn) (void)conn->close();
}

std::unique_ptr<WalCopier> WalCopier::start(std::string path, int pages,
                                            std::shared_ptr<WalBacklog> backlog) {
  auto shared = std::make_shared<Shared>();
  std::shared_ptr<WalBacklog> backlog_share = backlog;
  auto thread = BackgroundThread::spawn(
      "korvane-walcopy", [shared, path = std::move(path), pages, backlog = std::move(backlog)]() {
        run(*shared, path, pages, *backlog);
      });
  if (!thread) return nullptr;
  return std::make_unique<WalCopier>(std::move(shared), std::move(backlog_share),
                                     std::move(*thread));
}

WalCopier::~WalCopier() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stopping = true;
    shared_->stop.store(true, std::memory_order_release);
    if (shared_->db) sqlite3_interrupt(shared_->db);  // invariant (4)
    shared_->changed.notify_all();
  }
  (void)thread_.join();
}

std::chrono::milliseconds back_pressure_wait(int grown_frames) {
  const int steps = std::max(1, (grown_frames + kCommitCopyFrames - 1) / kCommitCopyFrames);
  return std::min(kLongestBackPressure, steps * kBackPressureWait);
}

void WalCopier::await_catch_up(std::chrono::milliseconds cap) {
  await_catch_up(std::chrono::steady_clock::now() + cap);
}

void WalCopier::await_catch_up(std::chrono::steady_clock::time_point until) {
  std::unique_lock lock(shared_->mutex);
  shared_->changed.wait_until(lock, until, [&] {
    return shared_->stopping || !backlog_->behind.load(std::memory_order_acquire) ||
           backlog_->reader_holds.load(std::memory_order_acquire);
  });
}

void WalCopier::wake() {
  std::lock_guard lock(shared_->mutex);
  shared_->woken = true;
  shared_->changed.notify_all();
}

}  // namespace korvane::sql
