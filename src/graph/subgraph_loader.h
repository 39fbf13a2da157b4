// The subgraph loader: the neighbourhood of a start node materialised as a Subgraph
// (graph/subgraph.h) under a byte budget. The walk of the traversals, then every edge
// leaving a walked node that passes the same filter (one statement), then the concepts
// at the ends of those edges hydrated, then the edges to concepts that were not
// hydrated pruned.
//
// Invariants:
//  (1) Checks run in this order: the lineage (UnknownBranch), the reach of the hot log
//      for a recorded instant, the edge rows (NegativeEdgeWeight, SubgraphTooLarge),
//      the attribute mode (only with a recorded instant), hydration (PayloadVersion,
//      SubgraphTooLarge). The first failure ends the load and nothing is returned.
//  (2) The running estimate charges what Subgraph::estimated_bytes charges: 48 per
//      edge, the interning cost of each new string, and per hydrated node 144 plus the
//      lengths of its id and texts. It is checked after every edge and every node, so
//      a load that would pass the budget stops before it reads further rows.
//  (3) The nodes hydrated are the edges' sources and targets and the start node, in
//      ascending byte order; a target one hop past the depth bound is one of them.
//  (4) Without a recorded instant every node is the live row, whatever the mode; with
//      one, Current is the live row, Omit a bare node for every listed id, AtTime the
//      logged payload visible at the valid instant.
//  (5) Without a walk ceiling the edges are read by the node-once walk
//      (graph/frontier_walk.h) and charged in the order it reads them. The edges' total
//      charge does not depend on their order, and every running sum is at most the
//      total, so a load whose charges pass the budget in walk order fails in the
//      projection's order too: it stops there with SubgraphTooLarge, carrying the walk
//      order's running sum, after reading about the budget's worth of rows. Otherwise the
//      edges go to the subgraph in the projection's order (source, target, edge type,
//      then valid_from, valid_to and weight), and NegativeEdgeWeight names the first
//      refused edge in that order, as the projection's rows would. A walk ceiling keeps
//      the one statement of walk_sql, its rows read in its order.
// Threading: runs on the caller's connection inside the read transaction it holds;
// takes no lock and never waits for the write actor.
// Failure: as invariant (1), and Engine; RecordedInstantUnreachable carries
// as_of_recorded, AttributeModeUnstated the stated instants.
#pragma once

#include <cstdint>
#include <string_view>

#include "error.h"
#include "graph/subgraph.h"
#include "graph/traversal.h"

namespace korvane {

namespace sql {
class Connection;
}

namespace graph {

// Requires: the request's instants and `now` are canonical (store/ops_graph.cc).
[[nodiscard]] Result<Subgraph> load_subgraph(const sql::Connection& conn,
                                             const TraversalBuilder& request, std::string_view now,
                                             uint64_t byte_budget);

}  // namespace graph
}  // namespace korvane
