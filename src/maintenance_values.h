// The values the handle's maintenance and diagnostics section answers with: the report
// of a WAL checkpoint, and SQL values as a diagnostic query binds and returns them.
//
// Invariant: a SqlValue is one of the engine's five storage classes and nothing else; a
// diagnostic row holds exactly what the file stores (a timestamp is its canonical text).
// Plain values; thread-compatible. Nothing here fails.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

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

// SQL NULL.
struct SqlNull {
  friend bool operator==(SqlNull, SqlNull) = default;
};
using SqlBlob = std::vector<uint8_t>;
// NULL, 64-bit integer, 64-bit float, text, blob: the order of the alternatives is the
// order every conversion of them tests.
using SqlValue = std::variant<SqlNull, int64_t, double, std::string, SqlBlob>;
// One result row: one value per column of the statement, in column order.
using SqlRow = std::vector<SqlValue>;

}  // namespace korvane
