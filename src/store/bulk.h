// The records of the chunked bulk loads (Database::bulk_import, write_concepts,
// write_analytics_annotations): what a caller hands in to follow and stop a load, what
// it hears after each chunk, and how a load that stopped reports what it committed.
//
// A chunked load commits chunk by chunk, each chunk one transaction under one stamp,
// so that the write actor is never held for long; a stop part-way keeps the chunks
// already committed.
//
// Invariants:
//  (1) A CancelFlag goes from lowered to raised once and is never lowered again.
//  (2) The progress callable is called on the thread that drives the load, after each
//      committed chunk, and the next chunk is sent only after it returns. It must not
//      throw: should it, the load treats the throw as a cancellation.
// Threading: CancelFlag is thread-safe (one atomic); the other records are plain values.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>

#include "error.h"
#include "metrics_snapshot.h"
#include "util/duration.h"

namespace korvane {

// First chunk and ceiling of each load; CHUNK_ROWS_* in Python. The chunk size then
// follows the hold the actor measured for the previous chunk, aiming at kChunkBudget
// (metrics_snapshot.h), never below kChunkRowsMin unless the ceiling is lower.
inline constexpr uint64_t kChunkRowsEdges = 90;         // bulk_import
inline constexpr uint64_t kChunkRowsConcepts = 70;      // write_concepts
inline constexpr uint64_t kChunkRowsAnnotations = 600;  // write_analytics_annotations
inline constexpr uint64_t kChunkRowsEmbeddings = 30;    // the embedding loads
inline constexpr uint64_t kChunkRowsMin = 35;

// What the progress callable hears after each chunk.
struct ChunkProgress {
  uint64_t written = 0;  // rows this call has committed, this chunk included
  uint64_t total = 0;    // rows in the call
  uint64_t rows = 0;     // rows of this chunk
  Duration held;         // how long the chunk held the write actor, as the actor measured it
};

// Invariant (1). Shared between a caller that may cancel from any thread and the load.
class CancelFlag {
 public:
  void raise() noexcept { raised_.store(true, std::memory_order_release); }
  bool is_raised() const noexcept { return raised_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> raised_{false};
};

using ProgressCallback = std::function<void(const ChunkProgress&)>;

// The options of one chunked call. Copying them copies two pointers and never the
// callable itself, so a binding can capture objects that must not be copied on
// whatever thread the load runs on.
struct BulkHooks {
  std::shared_ptr<const ProgressCallback> progress;  // none: no progress calls
  std::shared_ptr<CancelFlag> cancel;                // none: the load cannot be cancelled
};

// Why a chunked call stopped, and the rows its earlier chunks committed (they stay).
struct BulkFailure {
  DbError error;
  uint64_t written = 0;
};

// The rows written, or why the call stopped.
using BulkResult = std::expected<uint64_t, BulkFailure>;

}  // namespace korvane
