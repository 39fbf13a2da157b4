// The traversals: the ids a walk out of a start node reaches (traverse_ids), and the
// same walk with each reached concept's attributes (traverse). Both read on the
// caller's connection, inside the read transaction it holds, so the lineage, the
// reach of the hot log and the rows come from one snapshot of the file.
//
// Invariants:
//  (1) Checks run in this order, before any walk row is read: the attribute mode
//      (traverse only), the reach of the hot log for a recorded instant, the lineage.
//  (2) Ids come back ascending in byte order, each once; traverse returns a subset of
//      the ids traverse_ids returns for the same request, in the same order.
//  (3) The request's instants are canonical and `now` is canonical (the handle checks
//      them, store/ops_graph.cc); `now` stands in for an unset as_of_valid.
// Threading: runs on the caller's connection; takes no lock and never waits for the
// write actor.
// Failure: AttributeModeUnstated (traverse: an instant stated without a mode),
// RecordedInstantUnreachable (carrying as_of_recorded), UnknownBranch, PayloadVersion
// and ReplayCorrupt (traverse at a recorded instant under AtTime), Engine. No partial
// result is returned.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "branch/lineage.h"
#include "error.h"
#include "graph/traversal.h"
#include "graph/walk_sql.h"
#include "temporal/materialized_state.h"
#include "util/function_ref.h"

namespace korvane {

namespace sql {
class Connection;
}

namespace graph {

// The mode a hydrating read uses: the stated one; Current when neither instant is
// stated; else AttributeModeUnstated carrying the stated instants (a past graph must
// not silently wear the present's titles).
[[nodiscard]] Result<AttributeMode> resolve_attribute_mode(const TraversalBuilder& request);

// The values of a walk for `request` on `lineage` (`now` for an unset as_of_valid), with
// the log's bound `seq_bound` (walk_seq_bound); they borrow from `request` and
// `lineage`. The depth is the request's: a walk with a ceiling caps it first.
WalkValues walk_values(const TraversalBuilder& request, std::string_view now,
                       const Lineage& lineage, std::optional<int64_t> seq_bound);

// The live concepts the walk reaches (a concept logged as not retired at the recorded
// instant, with one), and whether the ceiling stopped the walk. A count of the rows past
// a depth cut (graph/walk_rows.h) asks `keep_going` now and then, and ends the call with
// Engine when it answers false.
[[nodiscard]] Result<TraversalIds> traverse_ids(const sql::Connection& conn,
                                                const TraversalBuilder& request,
                                                std::string_view now,
                                                FunctionRef<bool()> keep_going);

// The walk of traverse_ids, then each id hydrated: Current the live row whatever its
// interval; AtTime the live row valid at the valid instant, or with a recorded instant
// the logged payload visible at the valid instant; Omit nothing (an empty list). Ids
// without such a row are left out. Whether the ceiling stopped the walk is not asked,
// so no rows past a depth cut are counted.
[[nodiscard]] Result<std::vector<NodeAttributes>> traverse(const sql::Connection& conn,
                                                           const TraversalBuilder& request,
                                                           std::string_view now);

}  // namespace graph
}  // namespace korvane
