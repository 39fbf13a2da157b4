// Edge assertion and retirement on the write actor, and the single-edge check the
// edge batches reuse: an interval against the others its lineage records. Their
// statements are the link family's (link_sql.h).
//
// Links are never updated in place: asserting appends a row, retiring appends a copy
// of the retired interval with its new end.
//
// Invariants:
//  (1) An interval is refused when it overlaps another recorded interval of the same
//      edge in the writer's lineage ([a, b) and [c, d) overlap when max(a, c) <
//      min(b, d), as canonical texts). Intervals that start at the same instant are
//      versions of one interval and are never compared; an open interval against an
//      open one is left to the schema's single-open rule.
//  (2) Every write runs in the turn's stamped transaction (writer/stamped_transaction.h),
//      or, for an assertion outside a deferred import's window, as the turn's one
//      statement (its invariant 4), so a refused write leaves no trace.
//  (3) Statements come from the connection's statement cache, leased for one check or
//      one insert: the lease's end resets them, so no read transaction outlives the
//      check and no binding outlives the write.
// Threading: confined to the write actor's thread and its connection.
// Failure: as each function says; engine failures of the insert are mapped through
// enrich_write_error (write_error.h).
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "branch/lineage.h"
#include "error.h"
#include "records.h"
#include "writer/write_caches.h"
#include "writer/write_message.h"

namespace korvane {

namespace sql {
class Connection;
}
struct WriteCaches;

// The interval a write is about to record, borrowed for one check.
struct IntervalWrite {
  std::string_view source_id, target_id, edge_type;
  std::string_view valid_from, valid_to;
  std::string_view branch;  // the branch written on ("main" for none)

  static IntervalWrite of(const EdgeAssertion& edge) {
    return {edge.source_id,  edge.target_id, edge.edge_type,
            edge.valid_from, edge.valid_to,  edge.branch_name()};
  }
};

// Checks `write` against the other intervals the probe's lineage records for its edge
// (invariant 1), with `probe` built for write.branch (build_overlap_probe, link_sql.h)
// and its statement leased from `conn`'s cache. Failure: OverlappingInterval
// (within_batch false) naming the first colliding row the engine returns; Engine.
[[nodiscard]] Status check_interval_overlap(const sql::Connection& conn, const OverlapProbe& probe,
                                            const IntervalWrite& write);

// What the assert_edge command checks under the lock before it inserts: refuses an
// unknown branch and checks the interval, filling and reusing the cached probe.
// Failure: UnknownBranch, OverlappingInterval, Engine.
[[nodiscard]] Status check_assertion(WriteCaches& caches, const sql::Connection& conn,
                                     const EdgeAssertion& edge);

// The assert_edge command after its stamp: refuses an unknown branch, checks the
// interval, inserts the row. Fills and reuses the cached probe; the statements come
// from the connection's cache.
// Failure: UnknownBranch, OverlappingInterval, SingleOpenViolation, NotFound (a missing
// endpoint), Engine.
[[nodiscard]] Status handle_assert_edge(WriteCaches& caches, const sql::Connection& conn,
                                        const EdgeAssertion& edge, std::string_view stamp);

// What the retire_edge command carries: the interval [valid_from, ...) of one edge to
// close at `valid_to`, on `branch`.
struct RetireRequest {
  std::string_view source_id, target_id, edge_type;
  std::string_view valid_from, valid_to;
  std::string_view branch;  // "main" for none
};

// The retire_edge command after its stamp, inside the turn's transaction, which the
// caller rolls back on a failure: copies the interval the lineage shows into
// a new row ending at `valid_to`, unless that new interval would overlap another
// recorded interval of the edge. Failure: UnknownBranch; NotFound ("a -> b (t) at
// from") when the lineage shows no such interval; OverlappingInterval (within_batch
// false); SingleOpenViolation when the new row would be a second open interval on the
// branch; Engine.
[[nodiscard]] Status handle_retire_edge(WriteCaches& caches, const sql::Connection& conn,
                                        const RetireRequest& request, std::string_view stamp);

namespace commands {

struct AssertEdge {
  static constexpr CommandKind kKind = CommandKind::AssertEdge;
  static constexpr Priority kPriority = Priority::kHigh;
  using Reply = Status;
  EdgeAssertion edge;  // validated
  Reply handle(TurnContext& context);
};

struct RetireEdge {
  static constexpr CommandKind kKind = CommandKind::RetireEdge;
  static constexpr Priority kPriority = Priority::kHigh;
  using Reply = Status;
  std::string source_id;
  std::string target_id;
  std::string edge_type;              // validated
  std::string valid_from;             // canonical: the start of the interval being closed
  std::string valid_to;               // canonical: the new end, after valid_from
  std::optional<std::string> branch;  // absent: main
  Reply handle(TurnContext& context);
};

}  // namespace commands

}  // namespace korvane
