// The row count of the recursive walk past the cut of its depth bound: whether the walk
// of walk_sql.h (a row per node and depth, up to the depth asked) holds more rows than
// a ceiling, when the statement stopped at the cut (walk_sql.h, invariant 5) below the
// ceiling and a row at the cut has an edge (CeilingVerdict::rows_past_cut).
//
// Invariants:
//  (1) The answer is exact for every depth and ceiling up to 2^64 - 1: the count runs
//      depth by depth over the sets of nodes each depth holds, and stops as soon as it
//      passes the ceiling, reaches the depth asked, finds a depth without rows, or
//      finds a set it held before (from there the sets repeat, so the rest is
//      arithmetic). Past the number of reached nodes every later depth holds between
//      one row and one row per node, and the count stops once either bound decides.
//  (2) It never costs more than the walk it counts under the same ceiling: each depth
//      it steps adds at least one row.
// Threading: the count is a pure function; the read runs on the caller's connection,
// inside the read transaction it holds.
// Failure: the read Engine; the count none.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "branch/lineage.h"
#include "error.h"
#include "graph/walk_sql.h"

namespace korvane {

namespace sql {
class Connection;
}

namespace graph {

// The walk over `out` (the distinct successors of each node, numbered densely) from
// `start`: whether its rows up to `max_depth` outnumber `limit` (invariant 1).
bool walk_rows_exceed(std::span<const std::vector<uint32_t>> out, uint32_t start,
                      uint64_t max_depth, uint64_t limit);

// The walk of `values` (values.depth_asked and values.limit; values.max_depth is not
// read) read from the store with the node-once walk, then counted as above. Requires:
// values.limit is set.
[[nodiscard]] Result<bool> walk_rows_exceed(const sql::Connection& conn, LineageKind kind,
                                            const WalkValues& values);

}  // namespace graph
}  // namespace korvane
