// The node-once walk: the walk of walk_sql.h without a row ceiling, driven frontier by
// frontier from here instead of as one recursive statement, and the liveness test of the
// nodes it reached. The recursive walk keeps a row per (node, depth): on a graph with
// cycles every depth walks the reached nodes again, up to the depth bound. This walk
// reads what the nodes it reaches hold, once.
//
// Invariants:
//  (1) Each node is visited once, at its first (smallest) depth, and each visited node
//      below the depth bound has its qualifying out-edges read once (frontier_edges_sql,
//      a batch of nodes per statement; one node at a recorded instant,
//      where that statement reads in place). A cycle, or a depth bound past the furthest
//      reachable node, costs nothing more.
//  (2) The visited nodes are those of the recursive walk: the start node, whatever it
//      names, and every node within max_depth qualifying edges of it.
//  (3) With `edges_at_bound` the nodes at the depth bound have their edges read too
//      (the subgraph loader projects them), but their targets are not visited.
//  (4) A NULL target (a logged payload without one) is no node, as in the recursive walk,
//      where it joins no edge and no concept.
//  (5) Untyped at a recorded instant, the nodes after the start read the log's walk index
//      once per type key while it holds few (LoggedTypes, kMostLoggedTypeKeys of
//      walk_sql.h): the rows of the untyped read, from the index's entries alone.
// Threading: runs on the caller's connection, inside the read transaction it holds;
// takes no lock.
// Failure: Engine; a failure of `on_edge` or `on_batch` ends the walk with it.
#pragma once

#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "branch/lineage.h"
#include "error.h"
#include "graph/walk_sql.h"
#include "util/function_ref.h"

namespace korvane {

namespace sql {
class Connection;
class Statement;
}  // namespace sql

namespace graph {

// The frontier statement's batch: at most this many nodes per execution.
inline constexpr size_t kFrontierSlots = 64;

// The visited nodes in visit order (by depth, then as found). A deque: the walk keeps
// views of its elements.
using VisitedNodes = std::deque<std::string>;

// Walks from values.start_node under values' filters, lineage and instants
// (values.limit is not read), calling `on_edge` with the statement on each edge row
// read (columns as SubgraphEdgeColumn; valid until the call returns) and `on_batch`
// after the rows of each batch. Returns the visited nodes (invariant 2). With
// values.seq_bound kSeekFromNewest at a recorded instant, the log's seq_id bound
// (seq_bound_at) replaces it for the remaining batches once the edge rows read exceed a
// share of the log's rows (frontier_walk.cc says which): a small walk never reads the
// bound, a walk over much of the log reads it once.
[[nodiscard]] Result<VisitedNodes> walk_nodes_once(
    const sql::Connection& conn, LineageKind kind, WalkValues values, bool edges_at_bound,
    FunctionRef<Status(const sql::Statement&)> on_edge, FunctionRef<Status()> on_batch);

// The seq_id bound a walk binds at a recorded instant (WalkValues::seq_bound); none
// without one. The node-once walk (no ceiling) starts with kSeekFromNewest, so each
// entity's seek starts at its newest row: finding the real bound reads up to half the
// whole log (temporal/log_sql.h), a cost that does not follow the walk, while the seek
// from the newest row reads only the reached entities' versions recorded after the
// instant. Once the walk has read edges numbering a set share of the log's rows it reads
// the bound after all (walk_nodes_once). A walk with a ceiling folds every link entity
// of the log, and there the bound pays for itself: it gets seq_bound_at. Every bound
// gives the same rows.
// Failure: Engine.
[[nodiscard]] Result<std::optional<int64_t>> walk_seq_bound(
    const sql::Connection& conn, std::optional<std::string_view> recorded, bool limited);

// The ids of `nodes` that name a live concept: with `recorded`, one whose newest
// logged row at or before it (seq_bound: walk_seq_bound's, or seq_bound_at of
// temporal/log_sql.h) does not
// say retired; otherwise one with a live row. Ascending in byte order, each once.
[[nodiscard]] Result<std::vector<std::string>> live_concepts(
    const sql::Connection& conn, const VisitedNodes& nodes,
    std::optional<std::string_view> recorded, std::optional<int64_t> seq_bound);

}  // namespace graph
}  // namespace korvane
