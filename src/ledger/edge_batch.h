// Edge batches: a list of edges written as one act (one transaction, one stamp, every
// row or none; the turn's stamped transaction, writer/stamped_transaction.h). write_bulk_atomic
// runs one batch on its whole list; the chunked edge loads run one per chunk.
//
// Invariants:
//  (1) A batch is checked against itself before any statement runs, then every row
//      against the recorded intervals of its lineage, inside the transaction and
//      before the first insert: a colliding batch inserts nothing.
//  (2) All rows carry the batch's one stamp as recorded_at and are inserted in the
//      batch's order.
//  (3) The batch runs inside the turn's transaction and never ends it: the turn commits
//      after a success and rolls back after any failure.
//  (4) The batch's statements (one probe per distinct probe text, the insert) come
//      from the connection's statement cache, leased per check and per row; the
//      per-branch probes themselves never enter WriteCaches.
// Threading: insert_edge_batch is confined to the write actor's thread; the other
// functions are pure and run anywhere.
// Failure: as each function says.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "integrity/links_window.h"
#include "records.h"
#include "writer/write_message.h"

namespace korvane {

namespace sql {
class Connection;
}
struct WriteCaches;

// Two rows of one edge (source, target, type and branch) whose intervals overlap and
// that start at different instants. Rows ending both at OPEN are never paired (the
// schema's single-open rule refuses the second). Failure: OverlappingInterval with
// within_batch true, naming the later row (in key order) and the earlier one that
// reaches furthest as the existing interval.
[[nodiscard]] Status find_batch_overlap(std::span<const EdgeAssertion> rows);

// Two rows of one edge (source, target, type and branch) that start at the same
// instant. Rows written under one stamp would share the log's key, so the engine could
// store only one of them; a load split into chunks of its own choosing must not let the
// chunk boundaries decide which. Failure: OverlappingInterval with within_batch true,
// naming the later row in input order and the earlier one as the existing interval.
[[nodiscard]] Status find_repeated_start(std::span<const EdgeAssertion> rows);

// The rows taken as if each were written after the one before it, every edge's
// interval starting at a given instant holding its latest row: the first row (in input
// order) whose interval overlaps another recorded earlier in the list for its edge
// (source, target, type and branch), starting elsewhere. Checks a load whose chunks
// cannot see each other's rows (a deferred import, whose chunks the overlap probe and
// the single-open rule check against a links_current that lags). Rows of earlier calls
// are not considered. Failure: SingleOpenViolation when both intervals are open,
// otherwise OverlappingInterval with within_batch true naming the interval hit.
[[nodiscard]] Status find_sequence_overlap(std::span<const EdgeAssertion> rows);

// The distinct edges (source, target, type) of `rows`, borrowed from them, in order of
// first appearance.
std::vector<EdgeKeyRef> distinct_edges(std::span<const EdgeAssertion> rows);

// insert_edge_batch inside the turn, with the rules of an import's window
// (integrity/links_window.h) around it.
[[nodiscard]] Result<uint64_t> write_edge_batch(TurnContext& context,
                                                std::span<const EdgeAssertion> rows,
                                                std::string_view stamp, LinkWriter writer);

// The rows' branch names without repetition, in order of first appearance ("main" for
// a row without one); {"main"} for no rows.
std::vector<std::string> distinct_branches(std::span<const EdgeAssertion> rows);

// Writes the batch (invariants 1 to 4) and returns its row count; no rows returns 0
// without touching the connection. Failure: OverlappingInterval (within_batch true,
// before anything is read; false, against a recorded interval); UnknownBranch naming
// the first unknown name, before any insert; SingleOpenViolation or NotFound for
// a refused insert; Engine. After any failure no row of the batch is stored.
[[nodiscard]] Result<uint64_t> insert_edge_batch(WriteCaches& caches, const sql::Connection& conn,
                                                 std::span<const EdgeAssertion> rows,
                                                 std::string_view stamp);

namespace commands {

struct WriteBulkAtomic {
  static constexpr CommandKind kKind = CommandKind::WriteBulkAtomic;
  static constexpr Priority kPriority = Priority::kHigh;
  using Reply = Result<uint64_t>;
  std::vector<EdgeAssertion> edges;  // validated, in the caller's order
  Reply handle(TurnContext& context);
};

}  // namespace commands

}  // namespace korvane
