// WalCopier: the thread that copies the WAL back where a commit's own checkpoint stops
// (checkpoint_follow_up.h): the backlog a long reader left, a WAL that several writers ran
// past what one commit copies. It works on a connection of its own, so the writes of its
// handle, and every other connection's, go on while it copies. The engine has no partial
// checkpoint: an unlocked pass copies all that no reader needs, however long, and only
// the copier ever runs one that long.
//
// Invariants:
//  (1) It works only while `behind` is true: when a commit wakes it (the commit left
//      what it may not copy, or the WAL ran to kHeldLockFactor * `pages` frames), and
//      after kFirstCopyRetry, doubling up to kLastCopyRetry, while a reader's snapshot or
//      another checkpoint holds the copy back; on its timer only when no commit's hook
//      ran since its last look, since each such commit tries again itself.
//  (2) A round copies without the write lock until a pass found at most
//      kLockedCheckpointFrames to copy and copied all it found (a pass that left frames
//      it saw met a reader's snapshot, and the round ends there). Then it copies under the
//      write lock what others committed meanwhile: if the lock is free; once the WAL has
//      run to kHeldLockFactor * `pages` frames, after waiting its turn for it as a writer
//      does (kLockAttempt a pass, up to kCopierLockWait a round), however seldom several
//      writers leave it free; and so for the checkpointer's lock, which several writers'
//      own checkpoints, copying and syncing after each commit, hold nearly always.
//  (3) A round that copied all clears `behind`; the next write starts the WAL again.
//  (4) Stopping interrupts a copy under way (the engine counts a checkpoint's copy only
//      once it ended, so the file is as before) and joins the thread.
//  (5) Writers outrunning the copy are held back: a commit that leaves the WAL longer
//      than hard_wal_frames(`pages`), while no reader's snapshot holds the copy back (as
//      this copier last saw: its pass under way may find the reader gone and copy all
//      it held back), waits for the copier to catch up or to meet a reader's snapshot,
//      at most back_pressure_wait() of what the WAL grew by since the connection's last
//      commit.
//      No commit waits longer than kLongestBackPressure; the connection's next write
//      waits, if the copy is still short of the bound then, as invariant (6) of
//      checkpoint_follow_up.h says. So writers never outrun the copy, however fast
//      several of them (a bulk load among them) commit and however busy the machine.
// Threading: wake() and await_catch_up() are thread-safe; the connection is confined to
// the copier's thread.
// Failure: a round's failure is logged and the round is tried again later, as after a
// reader; none reaches a caller.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "error.h"
#include "sql/checkpoint_follow_up.h"
#include "util/background_thread.h"

namespace korvane::sql {

class Connection;

// What a write connection's commit hook (checkpoint_follow_up.h) and its copier share.
struct WalBacklog {
  std::atomic<bool> behind{false};   // invariant (4) of checkpoint_follow_up.h
  std::atomic<uint64_t> commits{0};  // commits whose hook found the threshold reached
  std::atomic<int> frames{0};        // the WAL's frames at the last of them
  // The copier's last pass ended on a reader's snapshot, which no waiting moves; cleared
  // while a pass runs, which may find the reader gone.
  std::atomic<bool> reader_holds{false};
};

class WalCopier {
 public:
  enum class Round : uint8_t { kCaughtUp, kHeldBack };

  // Starts the copier of the file `path`, whose write connection checkpoints at `pages`
  // frames; its connection is opened at its first round. Null when no thread could start.
  static std::unique_ptr<WalCopier> start(std::string path, int pages,
                                          std::shared_ptr<WalBacklog> backlog);
  ~WalCopier();  // invariant (4)
  WalCopier(const WalCopier&) = delete;
  WalCopier& operator=(const WalCopier&) = delete;

  // A commit left frames the copier must copy (invariant 1).
  void wake();

  // Waits until the WAL is copied back (`behind` cleared), a reader's snapshot holds it
  // back (`reader_holds`), the copier stops, or `cap` ran out (invariant 5).
  void await_catch_up(std::chrono::milliseconds cap);
  void await_catch_up(std::chrono::steady_clock::time_point until);

  // One round (invariants 2 and 3) on `conn`, outside any transaction. `stop`, when
  // given, ends a wait for the lock. Failure: Engine.
  [[nodiscard]] static Result<Round> copy_round(const Connection& conn, int pages,
                                                WalBacklog& backlog, const std::atomic<bool>* stop);

  // What the thread and the handle share; built by start().
  struct Shared;
  WalCopier(std::shared_ptr<Shared> shared, std::shared_ptr<WalBacklog> backlog,
            BackgroundThread thread)
      : shared_(std::move(shared)), backlog_(std::move(backlog)), thread_(std::move(thread)) {}

 private:
  // The thread's body: waits, rounds, and the connection it opens for them.
  static void run(Shared& shared, const std::string& path, int pages, WalBacklog& backlog);

  std::shared_ptr<Shared> shared_;
  std::shared_ptr<WalBacklog> backlog_;
  BackgroundThread thread_;
};

// Invariant (1): the waits before a held-back round is tried again.
inline constexpr std::chrono::milliseconds kFirstCopyRetry{50};
inline constexpr std::chrono::milliseconds kLastCopyRetry{1000};

// Invariant (2): the WAL's length, in thresholds, past which the copier waits its turn
// for the write lock; how long one locked pass waits for it (a pass that ran out copies
// what it can without the lock, and the round counts again before the next), which also
// bounds how long it waits, holding the lock, for a reader it meets; and how long a round
// waits in all before it tries again later.
inline constexpr int kHeldLockFactor = 4;
inline constexpr std::chrono::milliseconds kLockAttempt{50};
inline constexpr std::chrono::milliseconds kCopierLockWait{2000};

// Invariant (5): the WAL's length past which commits wait for the copier, and how long:
// kBackPressureWait for each kCommitCopyFrames the WAL grew by since the connection's
// last commit, at least once, at most kLongestBackPressure.
constexpr int hard_wal_frames(int pages) {
  return pages > 2048 ? 2 * kHeldLockFactor * pages : 16384;
}
inline constexpr std::chrono::milliseconds kBackPressureWait{100};
inline constexpr std::chrono::milliseconds kLongestBackPressure{400};
std::chrono::milliseconds back_pressure_wait(int grown_frames);

}  // namespace korvane::sql
