// CheckpointFollowUp: the write connection's automatic WAL checkpoint, which also
// remembers when it left frames behind, so the writer can finish it later.
//
// The engine checkpoints only at a commit (a passive checkpoint once the WAL holds its
// threshold of frames), and a passive checkpoint copies back only the frames that no
// reader's snapshot still needs. A commit made while a long read is open (the snapshot
// cadence reading a large store, a long walk, another process's read) leaves frames in
// the WAL, and when no commit follows, they stay there for the rest of the writer's
// life. Every reader then pays for them: before it reads a page, the engine looks the
// page up in the WAL's index, across every block of frames not yet copied back; a
// reader that maps the file (sql/connection_setup.h) does so at every page it touches,
// since mapped pages skip its page cache. With a few hundred thousand frames behind, a
// walk costs many times what it costs once the frames are copied back.
//
// Several writers at once (handles of one process, or processes) leave frames behind too:
// the engine starts the WAL again only at a write whose snapshot found every frame copied
// back, and while another writer commits during every checkpoint, none ever does. The
// WAL then grew by every write (366 MB after 6,000 one-row writes from four handles),
// every commit paid a checkpoint's two syncs for the few frames since the last one, and
// every reader searched an ever longer WAL index.
//
// Invariants:
//  (1) Installed, it replaces the engine's automatic checkpoint on its connection: after
//      a commit that leaves at least `pages` frames in the WAL, one checkpoint that never
//      waits for a lock. It first copies back, without the write lock, what no reader's
//      snapshot still needs, so other writers go on meanwhile; then, when at most
//      kLockedCheckpointFrames are left (what they committed meanwhile), it copies those
//      back holding the write lock if that is free, so that no frame lands behind it and
//      the next write starts the WAL again. Several writers at once often hold the lock
//      by then; once the WAL has run to twice `pages` frames, a checkpoint therefore
//      takes the lock first, right after its own commit released it, when the WAL is
//      short enough to copy under it. The lock is held for at most
//      kLockedCheckpointFrames frames' copy: bounded, whatever the threshold.
//  (2) `behind` is true exactly when the last checkpoint it ran (at a commit, or
//      retry()) could not copy back every frame of a WAL of at least `pages` frames:
//      a reader's snapshot, another checkpoint or another writer held it back. A commit
//      that leaves fewer frames (the WAL started again) clears it.
// Threading: confined to the thread that owns the connection (the hook runs inside its
// COMMIT).
// Failure: a checkpoint's failure other than a lock held elsewhere clears `behind` (the
// engine's own checkpoint ignores it too); retry() reports it.
#pragma once

#include "error.h"

struct sqlite3;

namespace korvane::sql {

struct CheckpointFollowUp {
  int pages = 0;        // the threshold, in frames (invariant 1); at least 1
  bool behind = false;  // invariant (2)

  // Installs the hook on `db` with `follow_up` as its context, which must outlive the
  // installation. Never fails.
  static void install(sqlite3* db, CheckpointFollowUp& follow_up);
  static void uninstall(sqlite3* db);

  // One checkpoint as invariant (1) runs it, now, outside any transaction on `db`;
  // updates `behind`. Failure: Engine (then `behind` is cleared).
  [[nodiscard]] Status retry(sqlite3* db);
};

// The most frames invariant (1) copies back while it holds the write lock: 16 MiB of
// 4 KiB pages, some tens of milliseconds that other writers wait.
inline constexpr int kLockedCheckpointFrames = 4096;

// The engine's own threshold, which the store keeps when the tuning names none.
inline constexpr int kEngineAutocheckpointPages = 1000;

}  // namespace korvane::sql
