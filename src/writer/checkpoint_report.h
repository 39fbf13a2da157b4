// CheckpointReport: what the write actor's checkpoint command reports.
// Plain value; thread-compatible. Nothing here fails.
#pragma once

#include <cstdint>

namespace korvane {

// What one checkpoint did: a FULL pass, then a TRUNCATE pass.
struct CheckpointReport {
  bool busy = false;                 // either pass gave up waiting for a reader or writer
  uint64_t log_frames = 0;           // frames left in the WAL, from the TRUNCATE pass
  uint64_t checkpointed_frames = 0;  // frames moved into the database file, from the FULL pass

  // The WAL was fully reclaimed: not busy, nothing left.
  bool is_complete() const { return !busy && log_frames == 0; }
  friend bool operator==(const CheckpointReport&, const CheckpointReport&) = default;
};

}  // namespace korvane
