// Engine errors: capture from the handle and the accessor.
#include "sql/engine_error.h"

#include <sqlite3.h>

#include <string>
#include <string_view>
#include <utility>

namespace korvane::sql {

namespace {

// Invariant (3): what a busy failure means and what to do, after the engine's text.
std::string_view busy_meaning(int code) {
  // The full extended code is switched on, not its low byte: SQLITE_BUSY_RECOVERY (261) and
  // SQLITE_BUSY_SNAPSHOT (517) both have the primary code 5, so a masked value would send them to
  // the timeout text.
  switch (code) {
    case SQLITE_BUSY_RECOVERY:
      return ": another connection was recovering the file's write-ahead log. Retry the call";
    case SQLITE_BUSY_SNAPSHOT:
      return ": another connection wrote the file after this transaction began to read it, so "
             "this transaction could not write and was rolled back. Retry the call";
    default:
      return ": another connection (a handle in this process or in another) kept the file's "
             "write lock, or the lock this call needed, for the whole busy timeout of 5 s. The "
             "transaction that waited was rolled back; retry the call";
  }
}
// Two texts spell out "5 s", the one above and the one in wal_copy_overdue(); changing the
// constant stops the build until both are reworded.
static_assert(kBusyTimeoutMillis == 5000, "busy_meaning names the busy timeout in seconds");

}  // namespace

DbError engine_failure(sqlite3* db, int rc, EngineError::Origin origin) {
  EngineError error{origin, rc, {}};
  // With a handle, its own extended code replaces `rc`, which may be only the primary one. The
  // message is copied here because the engine reuses its buffer on later calls.
  if (db != nullptr) {
    error.code = sqlite3_extended_errcode(db);
    error.message = sqlite3_errmsg(db);
  } else {
    error.message = sqlite3_errstr(rc);
  }
  // The low byte is the primary code: 517 & 0xff = 5, so extended busy forms get the explanation
  // too.
  if ((error.code & 0xff) == SQLITE_BUSY) error.message += busy_meaning(error.code);
  return errors::Engine{std::move(error)};
}

// No engine call failed here, so there is no handle to read. The plain SQLITE_BUSY code makes
// held_by_another_connection() true for this error as well.
DbError wal_copy_overdue(int bound) {
  EngineError error{EngineError::Origin::kStatement, SQLITE_BUSY, sqlite3_errstr(SQLITE_BUSY)};
  error.message += ": the write-ahead log ran past its bound of " + std::to_string(bound) +
                   " frames and was not copied back into the file within the busy timeout of "
                   "5 s (a busy machine or disk, or other connections' checkpoints, held the copy "
                   "back). Nothing "
                   "was written; retry the call";
  return errors::Engine{std::move(error)};
}

DbError engine_other(std::string message) {
  return errors::Engine{EngineError{EngineError::Origin::kOther, 0, std::move(message)}};
}

DbError opening_failure(DbError error, std::string file) {
  const EngineError* engine = engine_error_of(error);
  if (engine == nullptr || engine->origin == EngineError::Origin::kOther) return error;
  // Copied because `engine` points into `error` and is const; only the origin and file change.
  EngineError named = *engine;
  named.origin = EngineError::Origin::kOpen;
  named.file = std::move(file);
  return errors::Engine{std::move(named)};
}

const EngineError* engine_error_of(const DbError& error) {
  const auto* engine = error.as<errors::Engine>();
  return engine ? &engine->error : nullptr;
}

bool held_by_another_connection(const DbError& error) {
  const EngineError* engine = engine_error_of(error);
  if (engine == nullptr || engine->origin == EngineError::Origin::kOther) return false;
  // Masking folds extended forms in, e.g. SQLITE_LOCKED_SHAREDCACHE: 262 & 0xff = 6,
  // SQLITE_LOCKED.
  const int primary = engine->code & 0xff;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

bool is_foreign_key_refusal(const DbError& error) {
  const EngineError* engine = engine_error_of(error);
  // Compared unmasked: the primary code 19 is shared by unique, not-null and check violations,
  // which must not pass as a foreign-key refusal.
  return engine != nullptr && engine->origin == EngineError::Origin::kStatement &&
         engine->code == SQLITE_CONSTRAINT_FOREIGNKEY;
}

}  // namespace korvane::sql
