// RebuildReport: what a repair of links_current answers, from the one-transaction
// rebuild and from the chunked one.
//
// Invariant: a report is only ever returned for a repair that left no drift, so
// `drift_after` is 0 in every report a caller sees; a drift found after the repair is
// the RebuildFailed error instead.
// Threading: a plain value.
#pragma once

#include <cstdint>

namespace korvane {

struct RebuildReport {
  uint64_t rows_rebuilt = 0;  // rows links_current holds after the repair
  uint64_t drift_after = 0;   // the drift measured after the repair; see the invariant

  friend bool operator==(const RebuildReport&, const RebuildReport&) = default;
};

}  // namespace korvane
