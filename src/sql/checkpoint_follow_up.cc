// CheckpointFollowUp: the commit hook, and its hand-over to the copier.
#include "sql/checkpoint_follow_up.h"

#include <sqlite3.h>

#include <utility>

#include "sql/checkpoint_pass.h"
#include "sql/wal_copier.h"
#include "util/log.h"

namespace korvane::sql {
namespace {

// Invariants (2) and (3): the checkpoint of a commit that left `frames` frames in the WAL.
CheckpointPass commit_checkpoint(sqlite3* db, int pages, int frames) {
  // Several writers at once: the lock first, taken right after this commit released it,
  // before another writer's busy wait comes back for it. The WAL was counted at the
  // commit, a moment ago.
  if (frames / 2 >= pages && frames <= kLockedCheckpointFrames) return locked_pass(db);
  CheckpointPass pass = passive_pass(db);
  // The lock only after a pass that found at most kLockedCheckpointFrames and copied all
  // it found: under the lock it then copies what others committed during that pass. A
  // pass that left frames it saw met a reader's snapshot, which the lock would not move.
  if (pass.rc != SQLITE_OK || pass.frames > kLockedCheckpointFrames || pass.left() != 0) {
    return pass;
  }
  return locked_pass(db);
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
    return SQLITE_OK;
  }
  self.backlog_->commits.fetch_add(1, std::memory_order_acq_rel);
  const int grown = self.backlog_->frames.exchange(frames, std::memory_order_acq_rel);
  if (frames > kCommitCopyFrames && !self.inline_backlog_) {
    self.leave_behind(frames);  // invariant (1): the copier's, not this caller's
    if (self.copier_ && frames > hard_wal_frames(self.pages_) &&
        !self.backlog_->reader_holds.load(std::memory_order_acquire)) {
      // wal_copier.h, invariant (5): in proportion to what the WAL grew by since this
      // connection's last commit (its own frames and others' meanwhile).
      self.copier_->await_catch_up(back_pressure_wait(grown < frames ? frames - grown : 0));
    }
    return SQLITE_OK;
  }
  // Invariant (1): as the engine's own hook, whose failures never fail the commit.
  const CheckpointPass pass = commit_checkpoint(db, self.pages_, frames);
  if (pass.copied_all()) {
    self.backlog_->behind.store(false, std::memory_order_release);
  } else if (pass.rc == SQLITE_OK || pass.rc == SQLITE_BUSY) {
    // A reader's snapshot, another checkpoint or another writer held it back.
    self.leave_behind(frames);
  } else {
    self.backlog_->behind.store(false, std::memory_order_release);  // invariant (4)'s failure
  }
  return SQLITE_OK;
}

Status CheckpointFollowUp::TEST_copy_backlog(const Connection& conn) {
  auto round = WalCopier::copy_round(conn, pages_, path_, *backlog_, nullptr);
  if (!round) return fail(std::move(round.error()));
  return {};
}

}  // namespace korvane::sql
