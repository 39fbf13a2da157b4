// The snapshot cadence: one background thread per open store that keeps the distance
// between the newest snapshot and the log head bounded, so a reconstruction at the
// head folds at most about `every_entries` log rows.
//
// Invariants:
//  (1) The task never fails and never reports to a caller: every failure becomes a log
//      event and the loop goes on. Snapshots are a cache; a missed anchor only makes
//      later reconstructions slower.
//  (2) An idle store costs one atomic read per poll and no SQL: the log is looked at
//      only after the write actor has answered another write with success.
//  (3) `last_anchor` moves only after an anchor was written; snapshots written by
//      others count only through the scan at start.
//  (4) The stop signal is tested before the timer; a raised signal ends the loop at its
//      next wait, never in the middle of an anchor and its link check.
//  (5) No anchor starts while a bulk load of the handle is in flight: an anchor's read
//      holds its snapshot of the file, and every frame a load commits meanwhile stays in
//      the WAL until it ends. The writes the load made are looked at once it ended. An
//      anchor holds its read only while it reconstructs; the file is written after. Its
//      link check reads again, at once when no load is in flight, else once none is.
//      `anchor_reading` is true during each of the two reads, set before their last look
//      at the loads in flight (sequentially consistent), so that a load that starts
//      meanwhile waits for the read to end before its first chunk (store/bulk_driver.h).
// Threading: the body runs on its own thread with its own query-only connection, which
// no other code touches; it shares only the stop signal and two counters with the
// handle: how many turns the write actor answered with success (writer/metrics.h), which
// the actor bumps with release order, and how many bulk loads are in flight, both read
// without a lock; and the flag of invariant (5), which it sets and the loads wait on.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>

#include "error.h"
#include "sql/connection.h"
#include "util/background_thread.h"

namespace korvane {
class StopSignal;
}  // namespace korvane

namespace korvane::temporal {

struct CadenceSettings {
  uint64_t every_entries = 10'000;               // positive
  std::chrono::nanoseconds poll{5'000'000'000};  // positive
};

// What the task counts from. Taken when the task is spawned, on the spawning thread,
// so that no write made after the spawn can be absorbed into the starting count.
struct CadenceStart {
  int64_t last_anchor = 0;  // newest_snapshot_seq of the directory; 0 without one
  uint64_t seen_turns = 0;  // successful_turns at the start
};
CadenceStart cadence_start(const std::filesystem::path& snapshots_dir,
                           const std::atomic<uint64_t>& successful_turns);

// What the cadence follows: the actor's successful turns (invariant 2) and the bulk
// loads in flight (invariant 5).
struct CadenceCounters {
  std::shared_ptr<const std::atomic<uint64_t>> successful_turns;
  std::shared_ptr<const std::atomic<uint32_t>> bulk_loads;
  std::shared_ptr<std::atomic<bool>> anchor_reading;
};

// The loop from `start`; returns once `stop` is raised (invariant 4).
void run_snapshot_cadence(const sql::Connection& conn, const std::filesystem::path& snapshots_dir,
                          const std::filesystem::path& archive_path,
                          const CadenceSettings& settings, StopSignal& stop,
                          const CadenceCounters& counters, CadenceStart start);

// The cadence's thread (util/background_thread.h): never destroyed joinable; a handle
// dropped without close raises the stop signal and detaches it.
class CadenceThread {
 public:
  // Takes the cadence_start, then moves the connection into a new thread running
  // run_snapshot_cadence.
  // Failure: Engine when the thread cannot be started.
  [[nodiscard]] static Result<CadenceThread> spawn(
      sql::Connection conn, std::filesystem::path snapshots_dir, std::filesystem::path archive_path,
      CadenceSettings settings, std::shared_ptr<StopSignal> stop, CadenceCounters counters);

  // Waits for the thread to end. False when its body ended by an exception (close
  // ignores that; nothing else is lost).
  bool join() { return !thread_.join(); }
  void detach() { thread_.detach(); }

 private:
  explicit CadenceThread(BackgroundThread thread) : thread_(std::move(thread)) {}
  BackgroundThread thread_;
};

}  // namespace korvane::temporal
