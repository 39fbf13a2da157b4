// The current-links audit: links_current against a fresh projection of `links`.
//
// links_current is a cache of the projection kept by a trigger; drift between the two
// is a repairable inconsistency of that cache, not damage to the ledger, and it is
// reported as an error so that a count above zero never passes for a value.
// Threading: runs on the caller's connection: a pooled reader for the handle's audit,
// the write connection inside a rebuild's transaction (which it then sees, uncommitted
// rows included).
// Failure: CurrentDrift(n), Engine. Writes nothing.
#pragma once

#include <cstdint>

#include "error.h"

namespace korvane {

namespace sql {
class Connection;
}

// 0 when links_current equals the projection. Failure: CurrentDrift with the drift
// (current_links_sql.h says how it counts), Engine.
[[nodiscard]] Result<uint64_t> audit_current(const sql::Connection& conn);

}  // namespace korvane
