// CheckpointFollowUp: the commit hook and the retry.
#include "sql/checkpoint_follow_up.h"

#include <sqlite3.h>

#include "sql/engine_error.h"

namespace korvane::sql {
namespace {

// One passive checkpoint of `schema` on `db`, and what it left behind (invariant 2).
int checkpoint_passive(CheckpointFollowUp& follow_up, sqlite3* db, const char* schema) {
  int frames = 0;
  int copied = 0;
  const int rc = sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, &frames, &copied);
  // SQLITE_BUSY: another connection was checkpointing; it may stop short too.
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
  (void)checkpoint_passive(follow_up, db, schema);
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
  const int rc = checkpoint_passive(*this, db, "main");
  if (rc == SQLITE_OK || rc == SQLITE_BUSY) return {};
  return fail(engine_failure(db, rc));
}

}  // namespace korvane::sql
