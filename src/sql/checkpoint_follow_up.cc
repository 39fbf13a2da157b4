// CheckpointFollowUp: the commit hook, and its hand-over to the copier.
#include "sql/checkpoint_follow_up.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "sql/checkpoint_pass.h"
#include "sql/engine_error.h"
#include "sql/wal_copier.h"
#include "util/log.h"

namespace korvane::sql {
namespace {

// Invariants (2) and (3): the checkpoint of a commit that left `frames` frames in the WAL,
// of which `left` not yet copied back.
CheckpointPass commit_checkpoint(sqlite3* db, int pages, int frames, int left) {
  // Several writers at once: the lock first, taken right after this commit released it,
  // before another writer's busy wait comes back for it. What it copies under the lock was
  // counted a moment ago. Another pass may hold the checkpointer's lock, most often a
  // copier's waiting for the write lock; this writer, were it to leave at once, would come
  // back for the write lock within microseconds (a caller writing in a loop runs its own
  // turns) and win it over that pass's millisecond asks every time, so that no checkpoint
  // finishes while the WAL grows by every write. It waits its turn instead.
  if (frames / 2 >= pages && left <= kLockedCheckpointFrames) {
    return locked_pass_waiting_writers(db, kCommitLockWait);
  }
  CheckpointPass pass = passive_pass(db);
  // The lock only after a pass that found at most kLockedCheckpointFrames and copied all
  // it found: under the lock it then copies what others committed during that pass. A
  // pass that left frames it saw met a reader's snapshot, which the lock would not move.
  if (pass.rc != SQLITE_OK || left > kLockedCheckpointFrames || pass.left() != 0) return pass;
  return locked_pass(db);
}

// Invariant (5): the size the engine cuts the WAL's file to at the first commit after
// the WAL starts again (-1: none). Run inside the hook, after the commit released its
// locks, as the engine allows; a failure changes nothing the commit did.
void limit_wal_file(sqlite3* db, int64_t bytes) {
  const std::string text = "PRAGMA journal_size_limit = " + std::to_string(bytes);
  (void)sqlite3_exec(db, text.c_str(), nullptr, nullptr, nullptr);
}

// The WAL file's size now; none when it cannot be read (by its name: no descriptor of
// the file is opened, whose close would drop the process's locks).
std::optional<int64_t> wal_file_size(const std::string& path) {
  std::error_code error;
  const auto size = std::filesystem::file_size(path + "-wal", error);
  if (error) return std::nullopt;
  return static_cast<int64_t>(size);
}

}  // namespace

CheckpointFollowUp::CheckpointFollowUp(int pages, std::string path, BacklogCopier copier)
    : pages_(pages < 1 ? 1 : pages),
      backlog_(std::make_shared<WalBacklog>()),
      path_(std::move(path)) {
  if (copier == BacklogCopier::kOwnThread) {
    copier_ = WalCopier::start(path_, pages_, backlog_);
    if (!copier_) {
      log_warn("korvane::connection",
               "the WAL copier's thread could not start: the write connection copies the "
               "WAL back at its commits, whatever their length");
      inline_backlog_ = true;
    }
  }
}

CheckpointFollowUp::~CheckpointFollowUp() = default;

void CheckpointFollowUp::install(sqlite3* db) {
  sqlite3_wal_hook(db, &CheckpointFollowUp::on_wal_commit, this);
  // A WAL file an earlier session left long is cut back in steps too (invariant 5).
  if (wal_file_size(path_).value_or(0) > kWalKeptBytes + kWalCutStep) {
    limit_wal_file(db, -1);
    cutting_ = true;
  }
}

void CheckpointFollowUp::step_wal_file_down(sqlite3* db) {
  const std::optional<int64_t> size = wal_file_size(path_);
  if (!size) return;
  if (*size > kWalKeptBytes + kWalCutStep) {
    const int64_t limit = *size - kWalCutStep;
    if (limit != limit_) limit_wal_file(db, limit);
    limit_ = limit;
  } else {
    limit_wal_file(db, kWalKeptBytes);
    cutting_ = false;
  }
}

void CheckpointFollowUp::uninstall(sqlite3* db) {
  sqlite3_wal_hook(db, nullptr, nullptr);
}

bool CheckpointFollowUp::behind() const {
  return backlog_->behind.load(std::memory_order_acquire);
}

void CheckpointFollowUp::leave_behind(int frames) {
  const bool was_behind = backlog_->behind.exchange(true, std::memory_order_acq_rel);
  // The copier only for what the commits may not do (wal_copier.h, invariant 1), and
  // once per `pages` frames the WAL grew: while a reader holds the WAL back, every
  // commit finds it behind.
  const bool copier_work = frames > kCommitCopyFrames || frames >= kHeldLockFactor * pages_;
  if (copier_ && copier_work &&
      (!was_behind || frames < woken_at_frames_ || frames - woken_at_frames_ >= pages_)) {
    woken_at_frames_ = frames;
    copier_->wake();
  }
}

int CheckpointFollowUp::on_wal_commit(void* context, sqlite3* db, const char* schema, int frames) {
  (void)schema;  // the store writes only "main"
  auto& self = *static_cast<CheckpointFollowUp*>(context);
  if (frames < self.pages_) {
    // Invariant (4): the WAL started again, or is too short to matter.
    self.backlog_->behind.store(false, std::memory_order_release);
    self.woken_at_frames_ = 0;
    if (self.cutting_) self.step_wal_file_down(db);  // invariant (5)
    return SQLITE_OK;
  }
  if (!self.cutting_ && static_cast<int64_t>(frames) * kFrameBytes > kWalKeptBytes + kWalCutStep) {
    // Invariant (5): no cut at once when the WAL starts again; a step per start from then.
    limit_wal_file(db, -1);
    self.limit_ = -1;
    self.cutting_ = true;
  }
  self.backlog_->commits.fetch_add(1, std::memory_order_acq_rel);
  const int grown = self.backlog_->frames.exchange(frames, std::memory_order_acq_rel);
  // What a checkpoint now would copy: the WAL's frames past those the index says are
  // copied (all of them when it cannot be read, or the WAL started again since).
  const int copied = backfilled_frames(db).value_or(0);
  const int left = copied <= frames ? frames - copied : frames;
  // wal_copier.h, invariant (5): in proportion to what the WAL grew by since this
  // connection's last commit (its own frames and others' meanwhile).
  const auto hold_back = [&] {
    if (self.copier_ && frames > hard_wal_frames(self.pages_) &&
        !self.backlog_->reader_holds.load(std::memory_order_acquire)) {
      self.copier_->await_catch_up(back_pressure_wait(grown < frames ? frames - grown : 0));
    }
  };
  if (left > kCommitCopyFrames && !self.inline_backlog_) {
    self.leave_behind(frames);  // invariant (1): the copier's, not this caller's
    hold_back();
    return SQLITE_OK;
  }
  // Invariant (1): as the engine's own hook, whose failures never fail the commit.
  const CheckpointPass pass = commit_checkpoint(db, self.pages_, frames, left);
  if (pass.copied_all()) {
    self.backlog_->behind.store(false, std::memory_order_release);
  } else if (pass.rc == SQLITE_OK || pass.rc == SQLITE_BUSY) {
    // A reader's snapshot, another checkpoint or another writer held it back. A WAL
    // copied back but past its bound still needs the copier's turn for the write lock
    // before it can start again.
    self.leave_behind(frames);
    hold_back();
  } else {
    self.backlog_->behind.store(false, std::memory_order_release);  // invariant (4)'s failure
  }
  return SQLITE_OK;
}

Status CheckpointFollowUp::await_wal_room(sqlite3* db,
                                          std::chrono::steady_clock::time_point deadline) {
  // Invariant (6). The usual case costs one load: no copy is owed.
  if (!copier_ || !backlog_->behind.load(std::memory_order_acquire)) return {};
  const int bound = hard_wal_frames(pages_);
  bool woken = false;
  for (;;) {
    // What the index says now: another process's copier or write may have caught up.
    const std::optional<int> frames = wal_frames(db);
    const std::optional<int> copied = backfilled_frames(db);
    if (!frames || !copied || *frames <= bound || *copied >= *frames ||
        backlog_->reader_holds.load(std::memory_order_acquire) ||
        !backlog_->behind.load(std::memory_order_acquire)) {
      return {};
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return fail(wal_copy_overdue(bound));
    if (!woken) {
      copier_->wake();  // a copier resting between held-back rounds starts one now
      woken = true;
    }
    copier_->await_catch_up(std::min(deadline, now + kWalRoomPoll));
  }
}

Status CheckpointFollowUp::TEST_copy_backlog(const Connection& conn) {
  auto round = WalCopier::copy_round(conn, pages_, *backlog_, nullptr);
  if (!round) return fail(std::move(round.error()));
  return {};
}

}  // namespace korvane::sql
