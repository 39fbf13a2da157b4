// CheckpointFollowUp: the commit hook and the retry.
#include "sql/checkpoint_follow_up.h"

#include <sqlite3.h>

#include <limits>

#include "sql/connection_setup.h"
#include "sql/engine_error.h"

namespace korvane::sql {
namespace {

// Invariant (1): the checkpoint of `schema` on `db`, whose WAL held `wal_frames` frames
// at the commit, and what it left behind (invariant 2).
int checkpoint(CheckpointFollowUp& follow_up, sqlite3* db, const char* schema, int wal_frames) {
  int frames = wal_frames;
  int copied = 0;
  int rc = SQLITE_OK;
  const bool ran_long = wal_frames / 2 >= follow_up.pages;
  if (!ran_long || wal_frames > kLockedCheckpointFrames) {
    rc = sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, &frames, &copied);
  }
  if (rc == SQLITE_OK && frames - copied <= kLockedCheckpointFrames) {
    // FULL takes the write lock when it is free (else it copies as PASSIVE does) and
    // would wait for it, and for every reader, through the busy handler: none here.
    // With nothing left to copy it costs a few lock calls and no sync.
    const NoLockWaits no_waits(db);
    rc = sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_FULL, &frames, &copied);
  }
  // SQLITE_BUSY: another connection was checkpointing (it may stop short too), or a
  // reader's snapshot kept FULL from copying every frame.
  follow_up.behind = rc == SQLITE_BUSY || (rc == SQLITE_OK && copied < frames);
  return rc;
}

int on_wal_commit(void* context, sqlite3* db, const char* schema, int frames) {
  auto& follow_up = *static_cast<CheckpointFollowUp*>(context);
  if (frames < follow_up.pages) {
    follow_up.behind = false;  // the WAL started again, or is too short to matter
    return SQLITE_OK;
  }
  // Invariant (1): as the engine's own hook, whose failures never fail the commit.
  (void)checkpoint(follow_up, db, schema, frames);
  return SQLITE_OK;
}

}  // namespace

void CheckpointFollowUp::install(sqlite3* db, CheckpointFollowUp& follow_up) {
  sqlite3_wal_hook(db, on_wal_commit, &follow_up);
}

void CheckpointFollowUp::uninstall(sqlite3* db) {
  sqlite3_wal_hook(db, nullptr, nullptr);
}

Status CheckpointFollowUp::retry(sqlite3* db) {
  const int rc = checkpoint(*this, db, "main", std::numeric_limits<int>::max());
  if (rc == SQLITE_OK || rc == SQLITE_BUSY) return {};
  return fail(engine_failure(db, rc));
}

}  // namespace korvane::sql
