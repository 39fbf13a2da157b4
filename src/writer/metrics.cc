// Recording and reading the write actor's hold-time metrics.
//
// Memory order: every counter is written with relaxed atomics. The counters publish no
// other data: a reader needs each value untorn, not ordered against the others (a
// snapshot is allowed to mix counters from different turns), and the writes are all
// made by the one holder of the actor's turn at a time (the inbox's lock orders the
// holders), so relaxed read-modify-writes cannot lose an update.
// The one exception is successful_turns, incremented with release order: a reader
// that loads it with acquire and sees a new count also sees everything the actor did
// before recording that turn. It costs nothing on the machines we build for.
#include "writer/metrics.h"

#include <algorithm>

namespace korvane {
namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;

// Keeps invariant (2): (kMaxHoldMicros << 8) | 0xff still fits in 64 bits.
constexpr uint64_t kMaxHoldMicros = (uint64_t{1} << 56) - 1;
constexpr uint64_t kPackedKindBits = 8;
constexpr uint64_t kPackedKindMask = (uint64_t{1} << kPackedKindBits) - 1;

// Whole microseconds, truncated; a negative hold (impossible from a steady clock) is 0.
uint64_t whole_micros(std::chrono::nanoseconds hold) {
  if (hold.count() <= 0) return 0;
  const auto micros =
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(hold).count());
  return std::min(micros, kMaxHoldMicros);
}

// The first bucket whose inclusive bound is at least `micros`; the last bucket takes
// everything above the last bound.
size_t bucket_of(uint64_t micros) {
  const auto it = std::lower_bound(kBucketBoundsMicros.begin(), kBucketBoundsMicros.end(), micros);
  return static_cast<size_t>(it - kBucketBoundsMicros.begin());
}

void add(std::atomic<uint64_t>& counter, uint64_t amount) {
  counter.fetch_add(amount, kRelaxed);
}

// Raises `counter` to `value` when larger, never lowering it under a concurrent raise.
void raise_to(std::atomic<uint64_t>& counter, uint64_t value) {
  uint64_t seen = counter.load(kRelaxed);
  while (seen < value && !counter.compare_exchange_weak(seen, value, kRelaxed, kRelaxed)) {
  }
}

uint64_t read(const std::atomic<uint64_t>& counter) {
  return counter.load(kRelaxed);
}

}  // namespace

void ActorMetrics::sample_depths(uint64_t high, uint64_t low) {
  add(depth_samples, 1);
  add(high_depth_sum, high);
  raise_to(high_depth_max, high);
  add(low_depth_sum, low);
  raise_to(low_depth_max, low);
}

void ActorMetrics::note_command_turn(uint64_t low_waiting) {
  if (low_waiting == 0) return;
  add(low_starved_turns, 1);
  const uint64_t run = low_starved_run.fetch_add(1, kRelaxed) + 1;
  raise_to(low_starved_run_max, run);
}

void ActorMetrics::note_job_turn() {
  low_starved_run.store(0, kRelaxed);
}

void ActorMetrics::record_turn(CommandKind kind, std::chrono::nanoseconds hold, bool success) {
  const uint64_t micros = whole_micros(hold);
  const auto index = static_cast<uint8_t>(kind);
  KindCounters& counters = kinds[index];
  add(counters.turns, 1);
  add(counters.total_micros, micros);
  add(counters.buckets[bucket_of(micros)], 1);
  raise_to(counters.longest_micros, micros);
  // Judged at full resolution: 3000.1 µs is over budget though it counts as 3000.
  if (!is_budget_exempt(kind) && hold > kChunkBudget) add(counters.over_budget, 1);
  // Equal holds pack larger under the higher kind index, so ties resolve to it.
  raise_to(longest_packed, (micros << kPackedKindBits) | index);
  if (success) successful_turns.fetch_add(1, std::memory_order_release);
}

MetricsSnapshot ActorMetrics::snapshot() const {
  MetricsSnapshot out;
  out.kinds.reserve(kCommandKindCount);
  for (int i = 0; i < kCommandKindCount; ++i) {
    const KindCounters& counters = kinds[i];
    KindMetrics row;
    row.kind = command_kind_name(static_cast<CommandKind>(i));
    row.turns = read(counters.turns);
    row.over_budget = read(counters.over_budget);
    // Counters are read one by one, so total may run ahead of turns; never divide by 0.
    const uint64_t total = read(counters.total_micros);
    row.mean = std::chrono::microseconds(row.turns == 0 ? 0 : total / row.turns);
    row.longest = std::chrono::microseconds(read(counters.longest_micros));
    for (size_t b = 0; b < kBucketCount; ++b)
      row.buckets[b] = read(counters.buckets[b]);
    out.turns += row.turns;
    out.kinds.push_back(row);
  }

  const uint64_t packed = read(longest_packed);
  const uint64_t longest_kind = packed & kPackedKindMask;
  if (packed > kPackedKindMask && longest_kind < static_cast<uint64_t>(kCommandKindCount)) {
    out.longest.emplace(static_cast<CommandKind>(longest_kind),
                        std::chrono::microseconds(packed >> kPackedKindBits));
  }

  out.depth_samples = read(depth_samples);
  if (out.depth_samples != 0) {
    const auto samples = static_cast<double>(out.depth_samples);
    out.high_depth_mean = static_cast<double>(read(high_depth_sum)) / samples;
    out.low_depth_mean = static_cast<double>(read(low_depth_sum)) / samples;
  }
  out.high_depth_max = read(high_depth_max);
  out.low_depth_max = read(low_depth_max);
  out.low_starved_turns = read(low_starved_turns);
  out.low_starved_run_max = read(low_starved_run_max);
  return out;
}

}  // namespace korvane
