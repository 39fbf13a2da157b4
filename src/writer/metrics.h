// Hold-time metrics of the write actor: per command kind, how long each turn held the
// write connection, against the 3 ms budget that chunked work is sized for; queue-depth
// samples; and two counts other components read (committed archive sessions, turns
// answered with success).
//
// Invariants:
//  (1) Only the holder of the actor's turn (write_actor.h, invariant 1) writes the block,
//      one turn at a time; any thread reads it without a lock (every counter is an
//      atomic, so no read is torn, though a snapshot need not be consistent across
//      counters).
//  (2) Holds are whole microseconds, saturated at 2^56 - 1 so that
//      longest_packed = (micros << 8) | kind cannot overflow.
//  (3) A turn is recorded before its reply is sent.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <vector>

#include "error.h"
#include "metrics_snapshot.h"
#include "util/channel.h"
#include "writer/chunk_outcome.h"

namespace korvane {

struct KindCounters {
  std::array<std::atomic<uint64_t>, kBucketCount> buckets{};
  std::atomic<uint64_t> turns{0};
  std::atomic<uint64_t> total_micros{0};
  std::atomic<uint64_t> over_budget{0};  // always 0 for a budget-exempt kind
  std::atomic<uint64_t> longest_micros{0};
};

class ActorMetrics {
 public:
  std::array<KindCounters, kCommandKindCount> kinds{};
  std::atomic<uint64_t> longest_packed{0};
  std::atomic<uint64_t> depth_samples{0};
  std::atomic<uint64_t> high_depth_sum{0};
  std::atomic<uint64_t> high_depth_max{0};
  std::atomic<uint64_t> low_depth_sum{0};
  std::atomic<uint64_t> low_depth_max{0};
  std::atomic<uint64_t> low_starved_turns{0};
  std::atomic<uint64_t> low_starved_run{0};
  std::atomic<uint64_t> low_starved_run_max{0};
  std::atomic<uint64_t> successful_turns{0};

  // One queue sample at the start of a turn.
  void sample_depths(uint64_t high, uint64_t low);
  // A command turn taken while `low_waiting` jobs waited (counts starvation), or a job
  // turn (ends the run).
  void note_command_turn(uint64_t low_waiting);
  void note_job_turn();
  // Records one turn of `kind` that held for `hold`; `success` counts it in
  // successful_turns.
  void record_turn(CommandKind kind, std::chrono::nanoseconds hold, bool success);

  MetricsSnapshot snapshot() const;
};

// The one counter other components follow, sharing the block's ownership.
inline std::shared_ptr<const std::atomic<uint64_t>> successful_turns_of(
    std::shared_ptr<const ActorMetrics> metrics) {
  const std::atomic<uint64_t>* counter = &metrics->successful_turns;
  return {std::move(metrics), counter};
}

// One turn's timer: started by the loop after it took a message, finished exactly once
// by the handler with the reply, which it records (invariant 3) and then sends. A
// ChunkOutcome reply carries the hold recorded for it.
class HoldTimer {
 public:
  HoldTimer(ActorMetrics& metrics, CommandKind kind)
      : metrics_(metrics), kind_(kind), start_(std::chrono::steady_clock::now()) {}

  CommandKind kind() const { return kind_; }
  std::chrono::nanoseconds elapsed() const { return std::chrono::steady_clock::now() - start_; }

  template <class T>
  void finish(Responder<Result<T>>& responder, Result<T> reply) {
    const std::chrono::nanoseconds hold = elapsed();
    if constexpr (std::is_same_v<T, ChunkOutcome>) {
      if (reply) reply->held = Duration::from_nanos(static_cast<uint64_t>(hold.count()));
    }
    metrics_.record_turn(kind_, hold, reply.has_value());
    responder.send(std::move(reply));
  }

 private:
  ActorMetrics& metrics_;
  CommandKind kind_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace korvane
