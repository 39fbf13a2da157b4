// The statements of the node-once walk (graph/frontier_walk.h): the frontier statement,
// the edges leaving a batch of nodes (or one node, read in place at a recorded instant)
// that pass the walk's filter, and the liveness of a batch of ids, now or at a recorded
// instant.
//
// Invariants: walk_sql.h's (1) to (4) and (8) hold for these texts too: one text per
// shape and batch size with every value bound, the walk's own edge filter, and at most
// one edge type per frontier statement. A batch's empty slots are bound to NULL, which
// matches no row.
// Threading: the builders are pure; the binders work on the caller's statement.
// Failure: the binders Engine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "branch/lineage.h"
#include "error.h"
#include "graph/walk_sql.h"

namespace korvane {

namespace sql {
class Statement;
}  // namespace sql

namespace graph {

// The slots of a batch statement for `count` values: the smallest of 1, 2, 4, ..., 64,
// then 512, that holds them, at most `largest`. A few texts per statement then serve
// every batch, the last slots of a short batch bound to NULL (which matches no row).
size_t batch_slots(size_t count, size_t largest);

// Whether the frontier statement of one node reads that node's log range in place: at a
// recorded instant, on any lineage. A walker of such a shape sends one node per
// statement.
bool reads_in_place(const WalkShape& shape);

enum class FrontierParam : int { valid = 1, min_weight, branch };
struct FrontierNumbers {
  std::optional<int> branch;
  std::optional<int> recorded;
  std::optional<int> seq_bound;
  int first_edge_type = 0;
  int first_lineage = 0;
  int first_node = 0;
};
FrontierNumbers frontier_numbers(const WalkShape& shape);  // `limited` is not read

// The frontier statement: every edge leaving one of a batch of nodes that passes the
// walk's filter (invariant 4 of walk_sql.h), columns as SubgraphEdgeColumn, in no particular order,
// each edge once per node that appears once in the batch. Placeholders, with no gaps: ?1
// valid instant, ?2 weight floor, ?3 branch name (not for Unforked), then the recorded
// instant and its seq_id bound, the edge types, the lineage values (Branch only), and
// last the batch's nodes, one per slot. One slot where reads_in_place holds gets a text
// that folds nothing per execution (without ancestry it builds no temporary b-tree at
// all; on a branch it reads the lineage relation in place). Under an edge type, a node's
// links of other types are never read: now through kTypedWalkIndex, at a recorded
// instant through the log's type index. Under a key of that index (LoggedTypes::keyed,
// one node at a recorded instant) the bound value is the key and no type is compared,
// and keyed_barred adds, after a UNION ALL, the untyped read of the node's entities whose
// ids hold extra bars. Requires: shape.edge_types is 0 or 1 (invariant 8 of walk_sql.h:
// a walker of several types runs it once per type).
std::string frontier_edges_sql(const WalkShape& shape, size_t slots);

// The key that names frontier_edges_sql(shape, slots) in a connection's statement cache
// (sql::Connection::cached_built): the text is a function of these alone.
std::string frontier_key(const WalkShape& shape, size_t slots);

// Binds the walk's values (its start node, depth and ceiling are not the statement's)
// and `nodes` (at most `slots`) for frontier_edges_sql(walk_shape(kind, values), slots).
// Failure: Engine.
[[nodiscard]] Status bind_frontier(sql::Statement& stmt, LineageKind kind, const WalkValues& values,
                                   std::span<const std::string_view> nodes, size_t slots);

// Binds values' edge type (if any) and `nodes` alone, over the values bind_frontier bound
// before for the same shape, kind and slots: the rest of a walk's values do not change
// between its batches. Failure: Engine.
[[nodiscard]] Status bind_frontier_batch(sql::Statement& stmt, LineageKind kind,
                                         const WalkValues& values,
                                         std::span<const std::string_view> nodes, size_t slots);

// The key that names the liveness statement of `slots` ids, at a recorded instant or now,
// in a connection's statement cache.
std::string live_concepts_key(bool recorded, size_t slots);

// The ids among `slots` bound from ?1 that name a live (not retired) concept, in the
// order bound; each seeks the concepts' id index.
std::string live_concepts_sql(size_t slots);

// At a recorded instant: ?1 the instant, ?2 the log's seq_id bound at it (NULL when
// nothing was recorded by then), the ids from ?3; the ids whose newest concept row of
// the log at or before the instant does not say retired, one seek of the log's
// partition index each.
enum class LiveRecordedParam : int { recorded = 1, seq_bound };
std::string live_concepts_recorded_sql(size_t slots);

// Binds `ids` (at most `slots`), after the instant and its bound when `recorded` is set,
// for the statement above that fits. Failure: Engine.
[[nodiscard]] Status bind_live_concepts(sql::Statement& stmt,
                                        std::optional<std::string_view> recorded,
                                        std::optional<int64_t> seq_bound,
                                        std::span<const std::string_view> ids, size_t slots);

}  // namespace graph
}  // namespace korvane
