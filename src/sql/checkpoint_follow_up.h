// CheckpointFollowUp: the write connection's automatic WAL checkpoint. After a commit
// it copies back what one commit may pay for and leaves the rest to its copier
// (wal_copier.h), a thread with a connection of its own: no caller's write pays for a
// backlog. It also cuts a long WAL file back, a step each time the WAL starts again.
//
// The engine checkpoints only at a commit, and a checkpoint copies back only the frames
// no reader's snapshot still needs. A long read (the snapshot cadence, a long walk,
// another process's read) leaves every frame committed meanwhile in the WAL; once it
// ends, the engine's next checkpoint would copy them all, gigabytes, inside whichever
// one-row write came first. Frames left in the WAL cost every reader too: the engine
// looks each page up among them, and a reader that maps the file does so at every page.
//
// Several writers at once (handles of one process, or processes) leave frames behind as
// well: the engine starts the WAL again only at a write whose snapshot found every frame
// copied back, and while another writer commits during every checkpoint, none ever does.
// Only a checkpoint that holds the write lock, so that no frame lands behind it, lets
// the next write start it again.
//
// Invariants:
//  (1) Installed, it replaces the engine's automatic checkpoint on its connection. After
//      a commit that leaves `frames` >= `pages` in the WAL, of which `left` not yet
//      copied back (as the WAL index says, checkpoint_pass.h): when `left` is at most
//      kCommitCopyFrames, one checkpoint, waiting for a lock only as (2) says, copying
//      `left` and what other writers commit meanwhile; else none, and the copier is woken.
//  (2) The checkpoint at a commit, once the WAL ran to 2 * `pages` frames (several
//      writers at once), tries the write lock first, right after its own commit released
//      it, and copies under it; while another pass holds the checkpointer's lock or
//      another writer the write lock, it tries again for up to kCommitLockWait, but not
//      for a reader. Else it first copies without the lock, then takes the lock if it is
//      free and copies under it what others committed during that pass, so that the next
//      write starts the WAL again.
//  (3) Under the write lock a checkpoint copies what it counted right before it took the
//      lock, at most kLockedCheckpointFrames, and what others committed since: within a
//      commit's own checkpoint, during the one pass before (which found at most that
//      much); within the copier's, during its last pass and its wait for the lock.
//  (4) `behind` is true exactly when the last checkpoint (at a commit, or the copier's)
//      left frames of a WAL of at least `pages` frames in it, or a commit left them to
//      the copier; a commit that leaves fewer (the WAL started again) clears it. While it
//      is true the copier works (wal_copier.h).
//  (5) A WAL file longer than kWalKeptBytes + kWalCutStep is cut back by at most
//      kWalCutStep each time the WAL starts again, down to kWalKeptBytes (the engine's
//      size limit, which the hook moves a step at a time).
//  (6) The hard bound (wal_copier.h, invariant 5) holds at any load: a write transaction
//      of the connection begins only once the WAL, as the index says, is within
//      hard_wal_frames(`pages`), or copied back up to its end (the write then starts it
//      again), or held back by a reader's snapshot, or no copy is owed (`behind` false).
//      Until then it waits, without any lock, for the copier, woken once, asking the
//      index again every kWalRoomPoll, the busy timeout in wall time at most; past that
//      it fails busy, having written nothing. So the WAL grows past the bound by at most
//      the transactions already begun when it crossed it, one per writer.
// Threading: the hook and await_wal_room() are confined to the thread that owns the
// connection (the hook runs inside its COMMIT); `behind` is shared with the copier's
// thread.
// Failure: a checkpoint's failure other than a lock held elsewhere clears `behind` (the
// engine's own checkpoint ignores it too); the copier logs its own. None fails a commit;
// a write that waited out invariant (6) fails busy before it begins.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "error.h"

struct sqlite3;

namespace korvane::sql {

class Connection;
class WalCopier;
struct WalBacklog;

// Where the copying a commit leaves goes: the copier's own thread, or nowhere until the
// owner calls Connection::TEST_copy_backlog() (tests that look at a commit alone).
enum class BacklogCopier : uint8_t { kOwnThread, kCaller };

class CheckpointFollowUp {
 public:
  // The threshold `pages` (at least 1) for the write connection of the file `path`.
  CheckpointFollowUp(int pages, std::string path, BacklogCopier copier);
  ~CheckpointFollowUp();  // stops the copier (wal_copier.h), first uninstall()
  CheckpointFollowUp(const CheckpointFollowUp&) = delete;
  CheckpointFollowUp& operator=(const CheckpointFollowUp&) = delete;

  // Installs the hook on `db` with this as its context, which must outlive the
  // installation. Never fails.
  void install(sqlite3* db);
  static void uninstall(sqlite3* db);

  int pages() const { return pages_; }

  // Invariant (6) on `db`, the connection's handle, outside any transaction, waiting
  // until `deadline` at most. Failure: Engine (busy, wal_copy_overdue()).
  [[nodiscard]] Status await_wal_room(sqlite3* db, std::chrono::steady_clock::time_point deadline);
  bool behind() const;

  // One round of the copier's work now, on `conn` (the write connection, outside any
  // transaction), in place of the copier. Failure: Engine. Test use only.
  [[nodiscard]] Status TEST_copy_backlog(const Connection& conn);

 private:
  static int on_wal_commit(void* context, sqlite3* db, const char* schema, int frames);
  void leave_behind(int frames);         // invariant (4), waking the copier
  void step_wal_file_down(sqlite3* db);  // invariant (5), after the WAL started again

  const int pages_;
  std::shared_ptr<WalBacklog> backlog_;  // invariant (4); shared with the copier
  std::unique_ptr<WalCopier> copier_;    // null for BacklogCopier::kCaller
  std::string path_;
  // The copier's thread could not start: every commit copies what it finds (logged).
  bool inline_backlog_ = false;
  int woken_at_frames_ = 0;  // the WAL's frames at the last wake; the hook's thread only
  bool cutting_ = false;     // invariant (5): the WAL's file is being cut back in steps
  int64_t limit_ = -1;       // the size limit the hook last set while cutting
};

// The most frames a commit's own checkpoint may find in the WAL (invariant 1): 16 MiB of
// 4 KiB pages, some tens of milliseconds of one caller's write.
inline constexpr int kCommitCopyFrames = 4096;

// How long a commit's checkpoint past 2 * `pages` frames waits for the other writers'
// locks (invariant 2): a few of the holders' millisecond asks. Its writer, which would
// otherwise take the write lock again within microseconds, leaves them that moment, so
// the pass that holds the checkpointer's lock waiting for the write lock (a copier's, or
// another writer's) finishes, and this one copies under the lock after it.
inline constexpr std::chrono::milliseconds kCommitLockWait{3};

// How often a write waiting for the copy of a WAL past its hard bound reads the index
// again (invariant 6): another process's copier may be the one that catches up, which
// wakes no waiter here.
inline constexpr std::chrono::milliseconds kWalRoomPoll{5};

// The most frames a checkpoint counts before it copies under the write lock (invariant
// 3): some tens of milliseconds that other writers wait.
inline constexpr int kLockedCheckpointFrames = 4096;

// The size the write connection leaves the WAL's file at once it starts again (the
// engine's journal_size_limit, which cuts it at the first commit after): a file a burst
// of writes beside a long reader made large goes back to this (invariant 5).
inline constexpr int64_t kWalKeptBytes = 64 << 20;

// How much of a large WAL file one start of the WAL cuts (invariant 5): the engine cuts
// inside the commit that writes the first frame, holding the write lock, and dropping
// the cached pages of a gigabyte takes seconds; this much, some tens of milliseconds.
inline constexpr int64_t kWalCutStep = 32 << 20;

// A frame's bytes at the store's page size: what the WAL's file grows by per frame.
inline constexpr int64_t kFrameBytes = 4096 + 24;

// The engine's own threshold, which the store keeps when the tuning names none.
inline constexpr int kEngineAutocheckpointPages = 1000;

}  // namespace korvane::sql
