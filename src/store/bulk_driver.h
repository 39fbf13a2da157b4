// The loop every chunked load runs on the caller's thread: cut the rows into chunks,
// send one chunk at a time to the write actor on its low-priority queue, report
// progress after each, look at the cancel flag before each, and size the next chunk
// from the hold the actor measured for the last one, so that each chunk holds the
// actor near kChunkBudget and commands of other callers run between two chunks.
//
// Invariants:
//  (1) Exactly one chunk of a call is in flight: the next one is built only after the
//      reply to the last one (and the progress call that follows it) came back.
//  (2) The cancel flag is read once before each chunk and at no other time: a cancel
//      raised during the last chunk has no effect, and an empty load never reads it.
//  (3) `written` counts only rows of chunks whose reply said they committed; it is
//      what a failure reports, and those rows stay committed.
//  (4) A chunk is [at least 1, at most the ceiling] rows; after the first it is at
//      least min(kChunkRowsMin, ceiling).
// Threading: drive_chunks and run_chunked block the calling thread; the progress
// callable runs on it. next_chunk_rows is pure.
// Failure: BulkFailure carrying `written` (invariant 3) and the error that stopped
// the load: BulkCancelled, WriterUnavailable, WriterDroppedResponder, or the chunk's.
#pragma once

#include <atomic>
#include <cstdint>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

#include "store/bulk.h"
#include "store/database_impl.h"
#include "util/duration.h"
#include "util/function_ref.h"
#include "writer/chunk_outcome.h"

namespace korvane::detail {

inline constexpr Duration kChunkBudgetDuration =
    Duration::from_millis(static_cast<uint64_t>(kChunkBudget.count()));

// The next chunk size after a chunk of `current` rows held the actor for `hold`:
// shrunk in proportion, aiming at nine tenths of `budget`, when the hold exceeded it;
// grown by a quarter when the hold was under half of it (a zero hold counts as 1 ns);
// kept otherwise. Then raised to `floor` and capped at `ceiling` (a ceiling below the
// floor wins), and never below 1. Pure.
uint64_t next_chunk_rows(uint64_t current, Duration hold, Duration budget, uint64_t floor,
                         uint64_t ceiling);

// True when the hooks carry a cancel flag and it is raised.
bool cancel_requested(const BulkHooks& hooks);

// Calls the progress callable once with `progress`; nothing without one. A throw from
// the callable (which it must not do, bulk.h invariant 2) raises the cancel flag.
void report_progress(const BulkHooks& hooks, const ChunkProgress& progress);

// Sends rows [offset, offset + count) of the load as one chunk and waits for its reply.
using ChunkSender = FunctionRef<Result<ChunkOutcome>(size_t offset, size_t count)>;

// The loop over a load of `total` rows, whose first chunk and ceiling is `ceiling`
// (a kChunkRows* value). An empty load returns 0 at once. Success: the rows written.
[[nodiscard]] BulkResult drive_chunks(uint64_t total, uint64_t ceiling, const BulkHooks& hooks,
                                      ChunkSender send);

// While it lives, a bulk load of the handle is in flight, and the snapshot cadence
// starts no anchor (temporal/cadence.h, invariant 5); built, it waits for the end of the
// read of an anchor that started before, so that no chunk commits beside it. Thread-safe.
class BulkLoadInFlight {
 public:
  explicit BulkLoadInFlight(const Database::Impl& impl) : count_(impl.bulk_loads) {
    // Sequentially consistent with the cadence's flag and its look at the count: either
    // the cadence sees this load and reads nothing, or this sees the read and waits.
    count_->fetch_add(1, std::memory_order_seq_cst);
    impl.anchor_reading->wait(true, std::memory_order_seq_cst);
  }
  ~BulkLoadInFlight() { count_->fetch_sub(1, std::memory_order_acq_rel); }
  BulkLoadInFlight(const BulkLoadInFlight&) = delete;
  BulkLoadInFlight& operator=(const BulkLoadInFlight&) = delete;

 private:
  std::shared_ptr<std::atomic<uint32_t>> count_;
};

// drive_chunks over `rows`, each chunk built by `make_chunk(std::vector<Row>)` (a
// low-priority message whose Reply is Result<ChunkOutcome>) and sent through `impl`.
// The rows of each chunk are moved out of `rows` as it is sent.
template <class Row, class MakeChunk>
[[nodiscard]] BulkResult run_chunked(const Database::Impl& impl, std::vector<Row> rows,
                                     uint64_t ceiling, const BulkHooks& hooks,
                                     MakeChunk make_chunk) {
  const BulkLoadInFlight in_flight(impl);
  return drive_chunks(rows.size(), ceiling, hooks, [&](size_t offset, size_t count) {
    const auto first = rows.begin() + static_cast<std::ptrdiff_t>(offset);
    std::vector<Row> chunk(std::make_move_iterator(first),
                           std::make_move_iterator(first + static_cast<std::ptrdiff_t>(count)));
    return impl.request(make_chunk(std::move(chunk)));
  });
}

}  // namespace korvane::detail
