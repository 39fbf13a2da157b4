// Edge assertion and retirement on the write actor.
#include "ledger/edge_writes.h"

#include <algorithm>
#include <utility>

#include "branch/lineage_sql.h"
#include "ledger/write_error.h"
#include "sql/connection.h"
#include "sql/statement_cache.h"
#include "sql/transaction.h"
#include "util/clock.h"
#include "util/timestamp.h"
#include "writer/write_caches.h"

namespace korvane {
namespace {

// Binds the lineage's three values per entry from `first` on, straight from the
// entries: the probe runs once per asserted row, so no value list is built for it.
Status bind_lineage(sql::Statement& stmt, std::span<const AncestryEntry> ancestry, int first) {
  int index = first;
  for (const AncestryEntry& entry : ancestry) {
    if (auto bound = stmt.bind_text(index, entry.branch_id); !bound) return bound;
    if (auto bound = stmt.bind_int64(index + 1, static_cast<int64_t>(entry.dist)); !bound) {
      return bound;
    }
    auto bound =
        entry.cutoff ? stmt.bind_text(index + 2, *entry.cutoff) : stmt.bind_null(index + 2);
    if (!bound) return bound;
    index += 3;
  }
  return {};
}

// The probe cached for (name, kind), built anew when the cache holds another pair.
const OverlapProbe& cached_overlap_probe(WriteCaches& caches, std::span<const BranchRow> rows,
                                         std::string_view name, LineageKind kind) {
  std::optional<OverlapProbe>& cached = caches.overlap_probe;
  if (cached && cached->kind == kind && cached->branch == name) return *cached;
  cached = build_overlap_probe(rows, name, kind);
  ++caches.probe_builds;
  return *cached;
}

}  // namespace

OverlapProbe build_overlap_probe(std::span<const BranchRow> rows, std::string_view name,
                                 LineageKind kind) {
  std::vector<AncestryEntry> ancestry;
  if (kind == LineageKind::Branch) ancestry = compute_ancestry(rows, name);
  std::string text = overlap_probe_sql(kind, ancestry);
  return OverlapProbe{std::string(name), kind, std::move(ancestry), std::move(text)};
}

Status check_interval_overlap(const sql::Connection& conn, const OverlapProbe& probe,
                              const IntervalWrite& write) {
  auto lease = conn.cached(probe.sql);  // invariant (3)
  if (!lease) return fail(std::move(lease.error()));
  sql::Statement& stmt = **lease;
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
    if (stmt.column_type(0) != sql::ColumnType::Text ||
        stmt.column_type(1) != sql::ColumnType::Text) {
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
      return fail(errors::OverlappingInterval{std::move(fields)});
    }
  }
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
  const OverlapProbe& probe = cached_overlap_probe(caches, *rows, name, *kind);
  if (auto clear = check_interval_overlap(conn, probe, IntervalWrite::of(edge)); !clear) {
    return clear;
  }

  auto insert = conn.cached(kEdgeInsertSql);
  if (!insert) return fail(std::move(insert.error()));
  if (auto bound = bind_edge_insert_params(**insert, edge, stamp); !bound) return bound;
  auto ran = (*insert)->step();
  if (!ran) {
    return fail(enrich_write_error(EdgeWriteContext{edge.source_id, edge.target_id, edge.edge_type},
                                   std::move(ran.error()), conn));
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
  const OverlapProbe& probe =
      cached_overlap_probe(caches, lineage->rows, request.branch, lineage->kind);

  auto copy = conn.cached(retire_copy_sql(lineage->kind, ancestry));
  if (!copy) return fail(std::move(copy.error()));
  sql::Statement& copy_stmt = **copy;
  Status bound = copy_stmt.bind_text(1, request.source_id);
  if (bound) bound = copy_stmt.bind_text(2, request.target_id);
  if (bound) bound = copy_stmt.bind_text(3, request.edge_type);
  if (bound) bound = copy_stmt.bind_text(4, request.valid_from);
  if (bound) bound = copy_stmt.bind_text(5, request.branch);
  if (bound) bound = copy_stmt.bind_text(6, request.valid_to);
  if (bound) bound = copy_stmt.bind_text(7, stamp);
  // Every kind is handed the lineage (decision B7); the Unforked and Trunk texts stop
  // at ?7, so only this call drops the values past a statement's last placeholder.
  if (bound) {
    bound = copy_stmt.bind_all_dropping_surplus(lineage_params(ancestry), kRetireFirstLineageParam);
  }
  if (!bound) return bound;

  // Copy first, then check, in one transaction: a retirement of an interval the
  // lineage does not show is NotFound whatever else it would collide with, and a
  // refused one rolls its copy back (invariant 2).
  auto transaction = sql::Transaction::begin(conn, sql::Transaction::Behavior::kImmediate);
  if (!transaction) return fail(std::move(transaction.error()));
  auto ran = copy_stmt.step();
  if (!ran) {
    const EngineError* engine = sql::engine_error_of(ran.error());
    if (engine && classify_trigger_raise(*engine) == TriggerRaise::EdgeAlreadyOpen) {
      return fail(enrich_write_error(
          EdgeWriteContext{request.source_id, request.target_id, request.edge_type},
          std::move(ran.error()), conn));
    }
    return fail(std::move(ran.error()));
  }
  if (conn.changes() == 0) {
    std::string id;
    id.append(request.source_id).append(" -> ").append(request.target_id);
    id.append(" (").append(request.edge_type).append(") at ").append(request.valid_from);
    return fail(errors::NotFound{std::move(id)});
  }
  const IntervalWrite retired{request.source_id,  request.target_id, request.edge_type,
                              request.valid_from, request.valid_to,  request.branch};
  if (auto clear = check_interval_overlap(conn, probe, retired); !clear) return clear;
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
