// Engine errors: the one function that turns an SQLite result code into a DbError, and
// the one accessor that reads the engine's failure back out of a DbError.
//
// Invariants:
//  (1) engine_failure() runs right after the failing call, before anything else
//      touches the handle: the engine keeps one error per connection, and the next
//      call (a probe, a rollback) overwrites its code and message.
//  (2) Every DbError of kind Engine that carries an SQLite code was built by
//      engine_failure(); engine_other() builds the ones of ours that carry none.
//  (3) A busy failure (SQLITE_BUSY in any extended form: a lock another connection
//      held past the busy timeout) says after the engine's text what held it and that
//      the call can be retried: the one failure a write suffers only because another
//      handle or process was writing, which callers catch and retry.
// Threading: pure, apart from reading the handle's error, which belongs to the thread
// that owns the connection.
#pragma once

#include <string>

#include "error.h"

struct sqlite3;

namespace korvane::sql {

// How long a connection of the store waits for a lock another connection holds before
// its statement fails busy (connection_setup.h, invariant 1).
inline constexpr int kBusyTimeoutMillis = 5000;

// The engine's failure `rc` on `db` as an Engine error of `origin`: the handle's
// extended code and message, or, without a handle (a failed open that returned none,
// a fault forced by the test seam), `rc` and the engine's text for it.
DbError engine_failure(sqlite3* db, int rc,
                       EngineError::Origin origin = EngineError::Origin::kStatement);

// The busy failure of a write that waited the whole busy timeout for the WAL, past its
// hard bound of `bound` frames, to be copied back (checkpoint_follow_up.h, invariant 6):
// SQLITE_BUSY, with invariant (3)'s meaning naming that cause.
DbError wal_copy_overdue(int bound);

// An Engine error of origin kOther carrying `message`: failures of ours around the
// engine that have no engine code.
DbError engine_other(std::string message);

// `error` as a failure to open the database file `file`: an engine failure (of the
// open itself, or of a statement that first read the file, e.g. "file is not a
// database") becomes one of origin kOpen that names the file, its code and message
// kept. Any other error, ours of kOther (whose text says what is wrong) included, comes
// back unchanged.
DbError opening_failure(DbError error, std::string file);

// The engine's failure inside `error`, or null when `error` is of another kind. The
// pointer lives as long as `error`.
const EngineError* engine_error_of(const DbError& error);

// Whether `error` is the engine's refusal because another connection holds a lock on the
// file (SQLITE_BUSY or SQLITE_LOCKED, any extended form): a connection that is alive.
bool held_by_another_connection(const DbError& error);

// Whether `error` is a statement's foreign-key refusal (the engine names neither the row
// nor the reference). Pure.
bool is_foreign_key_refusal(const DbError& error);

}  // namespace korvane::sql
