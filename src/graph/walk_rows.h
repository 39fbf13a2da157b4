// The row count of the recursive walk past the cut of its depth bound: whether the walk
// of walk_sql.h (a row per node and depth, up to the depth asked) holds more rows than
// a ceiling, when the statement stopped at the cut (walk_sql.h, invariant 5) below the
// ceiling and a row at the cut has an edge (CeilingVerdict::rows_past_cut).
//
// The depths at which one node is reached form an eventually periodic set (see
// graph/walk_periods.h): a node on a cycle repeats with the period of its component
// (at most its size), a node off the cycles with the union of the periods that feed it.
// The count steps the sets of nodes depth by depth only until every reached phase of
// every component fills its class, steps the nodes off the cycles alone through the
// longest path off them, and counts every node's remaining depths by arithmetic over
// its residues. It never waits for the sets of the whole graph to repeat, which takes
// the lcm of the periods (rings of 2, 3, 5, ..., 19 hung off one node: 9,699,690
// depths).
//
// Invariants:
//  (1) The answer is exact for every depth and ceiling up to 2^64 - 1, and the count
//      stops as soon as it passes the ceiling, reaches the depth asked, finds a depth
//      without rows, or a bound on the rest decides (every depth past the number of
//      reached nodes holds between one row and one per node).
//  (2) Its cost is bounded by the graph, not by the depth or the ceiling: the depths
//      stepped over the whole graph are the first depth each phase is reached plus the
//      laps that fill its class (below n^2 + n; a few times the graph's depth on
//      ordinary graphs), then the longest path off the cycles over those nodes alone;
//      the arithmetic is linear in the residues. One case stays exponential, as it
//      must unless P = NP (exact counts there decide whether a unary automaton accepts
//      every word, which is coNP-complete): a node off the cycles fed by components
//      whose periods do not divide one another (rings of 6, 10 and 15 into one node)
//      is counted by walking the lcm of those periods, once per such union, and only
//      when cheaper bounds on it (its largest part, the sum of its parts) leave the
//      answer open.
//  (3) `keep_going` is asked after every 65,536 units of work (an edge stepped, a
//      residue touched, a depth enumerated), well under a millisecond's; once it
//      answers false the count stops and answers Engine ("the count of the walk's
//      rows was interrupted"). Phases that never fill within the bound of (2) (which
//      only a fault of ours could cause) answer Engine too, rather than step on.
// Threading: the count is a pure function; the read runs on the caller's connection,
// inside the read transaction it holds. `keep_going` runs on the calling thread.
// Failure: the read Engine; the count Engine when interrupted (invariant 3).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "branch/lineage.h"
#include "error.h"
#include "graph/walk_sql.h"
#include "util/function_ref.h"

namespace korvane {

namespace sql {
class Connection;
}

namespace graph {

// The walk over `out` (the distinct successors of each node, numbered densely) from
// `start`: whether its rows up to `max_depth` outnumber `limit` (invariant 1).
// Requires: start < out.size(); every successor < out.size().
[[nodiscard]] Result<bool> walk_rows_exceed(std::span<const std::vector<uint32_t>> out,
                                            uint32_t start, uint64_t max_depth, uint64_t limit,
                                            FunctionRef<bool()> keep_going);

// The walk of `values` (values.depth_asked and values.limit; values.max_depth is not
// read) read from the store with the node-once walk, then counted as above. Requires:
// values.limit is set.
[[nodiscard]] Result<bool> walk_rows_exceed(const sql::Connection& conn, LineageKind kind,
                                            const WalkValues& values,
                                            FunctionRef<bool()> keep_going);

}  // namespace graph
}  // namespace korvane
