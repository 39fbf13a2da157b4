// Edge assertion and retirement on the write actor.
#include "ledger/edge_writes.h"

#include <sqlite3.h>

#include <algorithm>
#include <utility>

#include "branch/lineage_sql.h"
#include "ledger/write_error.h"
#include "sql/connection.h"
#include "sql/transaction.h"
#include "util/clock.h"
#include "util/timestamp.h"
#include "writer/write_caches.h"

namespace korvane {
namespace {

// The probe cached for (name, kind), prepared anew when the cache holds another pair.
// A failed preparation keeps the previous probe.
Result<OverlapProbe*> cached_overlap_probe(WriteCaches& caches, const sql::Connection& conn,
                                           std::span<const BranchRow> rows, std::string_view name,
                                           LineageKind kind) {
  std::optional<OverlapProbe>& cached = caches.overlap_probe;
  if (cached && cached->kind == kind && cached->branch == name) return &*cached;
  auto probe = prepare_overlap_probe(conn, rows, name, kind);
  if (!probe) return fail(std::move(probe.error()));
  ++caches.probe_preparations;
  cached = std::move(*probe);
  return &*cached;
}

// The engine error inside a failed step's DbError (a step fails only with Engine).
EngineError engine_error_of(const DbError& error) {
  if (const auto* engine = error.as<errors::Engine>()) return engine->error;
  return EngineError{EngineError::Origin::kOther, 0, error.message()};
}

}  // namespace

Result<OverlapProbe> prepare_overlap_probe(const sql::Connection& conn,
                                           std::span<const BranchRow> rows, std::string_view name,
                                           LineageKind kind) {
  std::vector<AncestryEntry> ancestry;
  if (kind == LineageKind::Branch) ancestry = compute_ancestry(rows, name);
  auto stmt = conn.prepare(overlap_probe_sql(kind, ancestry));
  if (!stmt) return fail(std::move(stmt.error()));
  return OverlapProbe{std::string(name), kind, std::move(ancestry), std::move(*stmt)};
}

Status check_interval_overlap(OverlapProbe& probe, const IntervalWrite& write) {
  sql::Statement& stmt = probe.statement;
  stmt.reset();  // invariant (3)
  Status bound = stmt.bind_text(1, write.source_id);
  if (bound) bound = stmt.bind_text(2, write.target_id);
  if (bound) bound = stmt.bind_text(3, write.edge_type);
  if (bound) bound = stmt.bind_text(4, write.valid_from);
  if (bound && probe.kind != LineageKind::Unforked) bound = stmt.bind_text(5, write.branch);
  if (bound && probe.kind == LineageKind::Branch) {
    bound = bind_lineage(stmt, probe.ancestry, kProbeFirstLineageParam);
  }
  if (!bound) return bound;

  const bool asserted_open = write.valid_to == kOpen;
  for (;;) {
    auto has_row = stmt.step();
    if (!has_row) return fail(std::move(has_row.error()));
    if (!*has_row) break;
    if (stmt.column_type(0) != SQLITE_TEXT || stmt.column_type(1) != SQLITE_TEXT) {
      stmt.reset();
      return fail(sql::engine_other("overlap probe: a recorded interval bound is not text"));
    }
    const std::string_view from = stmt.column_text(0);
    const std::string_view to = stmt.column_text(1);
    if (asserted_open && to == kOpen) continue;  // open against open: the schema's rule
    if (std::max(write.valid_from, from) < std::min(write.valid_to, to)) {
      errors::OverlappingIntervalFields fields{std::string(write.source_id),
                                               std::string(write.target_id),
                                               std::string(write.edge_type),
                                               std::string(write.valid_from),
                                               std::string(write.valid_to),
                                               std::string(from),
                                               std::string(to),
                                               false};
      stmt.reset();
      return fail(errors::OverlappingInterval{std::move(fields)});
    }
  }
  stmt.reset();
  return {};
}

Status bind_edge_insert_params(sql::Statement& stmt, const EdgeAssertion& edge,
                               std::string_view stamp) {
  Status bound = stmt.bind_text(1, edge.source_id);
  if (bound) bound = stmt.bind_text(2, edge.target_id);
  if (bound) bound = stmt.bind_text(3, edge.edge_type);
  if (bound) bound = stmt.bind_text(4, edge.valid_from);
  if (bound) bound = stmt.bind_text(5, edge.valid_to);
  if (bound) bound = stmt.bind_double(6, edge.weight);
  if (bound) bound = stmt.bind_text(7, edge.properties);
  if (bound) bound = stmt.bind_text(8, stamp);
  if (bound) bound = stmt.bind_text(9, edge.branch_name());
  return bound;
}

Status handle_assert_edge(WriteCaches& caches, const sql::Connection& conn,
                          const EdgeAssertion& edge, std::string_view stamp) {
  const std::string_view name = edge.branch_name();
  auto kind = resolve_write_lineage(caches, conn, name);
  if (!kind) return fail(std::move(kind.error()));
  auto rows = branch_rows(caches, conn);  // served from the cache just filled
  if (!rows) return fail(std::move(rows.error()));
  auto probe = cached_overlap_probe(caches, conn, *rows, name, *kind);
  if (!probe) return fail(std::move(probe.error()));
  if (auto clear = check_interval_overlap(**probe, IntervalWrite::of(edge)); !clear) return clear;

  if (!caches.edge_insert) {
    auto prepared = conn.prepare(kEdgeInsertSql);
    if (!prepared) return fail(std::move(prepared.error()));
    caches.edge_insert = std::move(*prepared);
  }
  sql::Statement& insert = *caches.edge_insert;
  insert.reset();
  if (auto bound = bind_edge_insert_params(insert, edge, stamp); !bound) return bound;
  auto ran = insert.step();
  insert.reset();
  if (!ran) {
    return fail(enrich_write_error(EdgeWriteContext{edge.source_id, edge.target_id, edge.edge_type},
                                   engine_error_of(ran.error()), conn));
  }
  return {};
}

Status handle_retire_edge(WriteCaches& caches, const sql::Connection& conn,
                          const RetireRequest& request, std::string_view stamp) {
  auto lineage = resolve_batch_lineages(caches, conn, request.branch);
  if (!lineage) return fail(std::move(lineage.error()));
  const std::vector<AncestryEntry> ancestry = compute_ancestry(lineage->rows, request.branch);

  // The new interval is checked with the probe assert_edge uses, so a retirement
  // cannot stretch an interval over a later one (invariant 1).
  auto probe = cached_overlap_probe(caches, conn, lineage->rows, request.branch, lineage->kind);
  if (!probe) return fail(std::move(probe.error()));

  auto copy = conn.prepare(retire_copy_sql(lineage->kind, ancestry));
  if (!copy) return fail(std::move(copy.error()));
  Status bound = copy->bind_text(1, request.source_id);
  if (bound) bound = copy->bind_text(2, request.target_id);
  if (bound) bound = copy->bind_text(3, request.edge_type);
  if (bound) bound = copy->bind_text(4, request.valid_from);
  if (bound) bound = copy->bind_text(5, request.branch);
  if (bound) bound = copy->bind_text(6, request.valid_to);
  if (bound) bound = copy->bind_text(7, stamp);
  // Unforked and Trunk texts stop at ?7; the values past them are ignored.
  if (bound) bound = bind_lineage(*copy, ancestry, kRetireFirstLineageParam);
  if (!bound) return bound;

  // Copy first, then check, in one transaction: a retirement of an interval the
  // lineage does not show is NotFound whatever else it would collide with, and a
  // refused one rolls its copy back (invariant 2).
  auto transaction = sql::Transaction::begin(conn, sql::Transaction::Behavior::kImmediate);
  if (!transaction) return fail(std::move(transaction.error()));
  auto ran = copy->step();
  if (!ran) {
    EngineError error = engine_error_of(ran.error());
    if (classify_trigger_raise(error) == TriggerRaise::EdgeAlreadyOpen) {
      return fail(enrich_write_error(
          EdgeWriteContext{request.source_id, request.target_id, request.edge_type},
          std::move(error), conn));
    }
    return fail(errors::Engine{std::move(error)});
  }
  if (conn.changes() == 0) {
    std::string id;
    id.append(request.source_id).append(" -> ").append(request.target_id);
    id.append(" (").append(request.edge_type).append(") at ").append(request.valid_from);
    return fail(errors::NotFound{std::move(id)});
  }
  const IntervalWrite retired{request.source_id,  request.target_id, request.edge_type,
                              request.valid_from, request.valid_to,  request.branch};
  if (auto clear = check_interval_overlap(**probe, retired); !clear) return clear;
  return transaction->commit();
}

Status commands::AssertEdge::handle(TurnContext& context) {
  const std::string stamp = context.clock.now();
  return handle_assert_edge(context.caches, context.writer, edge, stamp);
}

Status commands::RetireEdge::handle(TurnContext& context) {
  const std::string stamp = context.clock.now();
  const RetireRequest request{source_id,  target_id, edge_type,
                              valid_from, valid_to,  branch ? *branch : kMainBranch};
  return handle_retire_edge(context.caches, context.writer, request, stamp);
}

}  // namespace korvane
