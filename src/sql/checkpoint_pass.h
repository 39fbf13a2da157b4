// One checkpoint pass on a connection's handle, as the engine reports it, in the two kinds
// the store runs (checkpoint_follow_up.h at a commit, wal_copier.h off it).
//
// Invariants:
//  (1) No pass waits for a lock, but a locked pass given a wait (3): a lock another
//      connection holds makes it copy what it can without that lock (a locked pass) or
//      stop (any pass meeting another checkpoint), and it reports SQLITE_BUSY.
//  (2) A pass runs outside any transaction of its connection.
//  (3) A locked pass given a wait asks again every millisecond until the wait ran out:
//      for the checkpointer's lock by another pass (the engine never waits for it), then
//      within the pass, holding it, for the write lock and for any reader it meets.
// Threading: confined to the thread that uses the handle.
// Failure: the engine's result code in `rc`; nothing here turns it into a DbError, so
// the caller can read the handle's message right after the call.
#pragma once

#include <atomic>
#include <chrono>
#include <optional>

struct sqlite3;

namespace korvane::sql {

struct CheckpointPass {
  int rc = 0;      // the engine's result code; SQLITE_BUSY: a lock was held (invariant 1)
  int frames = 0;  // the WAL's frames when the pass began; -1 when it did not run
  int copied = 0;  // frames copied back into the file, in all, once it ended; -1 likewise

  // Frames the pass saw and left in the WAL.
  int left() const { return frames - copied; }
  bool copied_all() const;  // the pass ran and left none
};

// Copies back, without the write lock, every frame no reader's snapshot needs.
CheckpointPass passive_pass(sqlite3* db);

// Takes the write lock if it is free, or once it is within `wait`, then copies back every
// frame no reader's snapshot needs; without the lock it copies as passive_pass does and
// reports SQLITE_BUSY. Holding it, no frame lands meanwhile, so a pass that copied all
// lets the next write start the WAL again. The wait follows invariant (3); `stop`, once
// raised, ends it.
CheckpointPass locked_pass(sqlite3* db,
                           std::chrono::milliseconds wait = std::chrono::milliseconds(0),
                           const std::atomic<bool>* stop = nullptr);

// As locked_pass() without a wait, but while the checkpointer's lock (another pass's) or
// the write lock (another writer's) stopped it, passes again every millisecond until
// `wait` ran out: the wait of a writer that has just committed, which leaves those locks
// to their holders for the moment. A reader's snapshot ends it at once.
CheckpointPass locked_pass_waiting_writers(sqlite3* db, std::chrono::milliseconds wait);

// Whether `stop` (none: never) was raised, ending a wait of a pass or of its caller.
bool stop_raised(const std::atomic<bool>* stop);

// The frames of the WAL already copied back into the file, as the WAL index every
// connection of the file shares says (the first field of its checkpoint record,
// nBackfill, through the engine's own map of the index); none while the index is not
// mapped. A hint: another connection's checkpoint may copy more, or a write start the
// WAL again, right after. It only reads.
std::optional<int> backfilled_frames(sqlite3* db);

// The frames in the WAL (mxFrame of the index's header), by the same read and with the
// same caveats: another connection's write may add to them, or start the WAL again, right
// after.
std::optional<int> wal_frames(sqlite3* db);

}  // namespace korvane::sql
