// Edge assertion and retirement on the write actor.
#include "ledger/edge_writes.h"

#include <algorithm>
#include <utility>

#include "integrity/links_window.h"
#include "ledger/link_sql.h"
#include "ledger/write_error.h"
#include "sql/connection.h"
#include "sql/engine_error.h"
#include "util/timestamp.h"
#include "writer/stamped_transaction.h"
#include "writer/write_caches.h"

namespace korvane {
namespace {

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

Status check_interval_overlap(const sql::Connection& conn, const OverlapProbe& probe,
                              const IntervalWrite& write) {
  const bool asserted_open = write.valid_to == kOpen;
  const OverlapProbeKey key{write.source_id, write.target_id, write.edge_type, write.valid_from,
                            write.branch};
  return for_each_overlap_candidate(conn, probe, key, [&](const OverlapProbeRow& row) -> Status {
    if (asserted_open && row.valid_to == kOpen) return {};  // open against open: the schema's
    if (std::max(write.valid_from, row.valid_from) < std::min(write.valid_to, row.valid_to)) {
      return fail(errors::OverlappingInterval{errors::OverlappingIntervalFields{
          std::string(write.source_id), std::string(write.target_id), std::string(write.edge_type),
          std::string(write.valid_from), std::string(write.valid_to), std::string(row.valid_from),
          std::string(row.valid_to), false}});
    }
    return {};
  });
}

Status check_assertion(WriteCaches& caches, const sql::Connection& conn,
                       const EdgeAssertion& edge) {
  const std::string_view name = edge.branch_name();
  auto kind = resolve_write_lineage(caches, conn, name);
  if (!kind) return fail(std::move(kind.error()));
  auto rows = branch_rows(caches, conn);  // served from the cache just filled
  if (!rows) return fail(std::move(rows.error()));
  const OverlapProbe& probe = cached_overlap_probe(caches, *rows, name, *kind);
  return check_interval_overlap(conn, probe, IntervalWrite::of(edge));
}

Status handle_assert_edge(WriteCaches& caches, const sql::Connection& conn,
                          const EdgeAssertion& edge, std::string_view stamp) {
  if (auto clear = check_assertion(caches, conn, edge); !clear) return clear;

  if (auto inserted = insert_link(conn, edge, stamp); !inserted) {
    return fail(enrich_write_error(EdgeWriteContext{edge.source_id, edge.target_id, edge.edge_type},
                                   std::move(inserted.error()), conn));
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

  // Copy first, then check, in the turn's transaction: a retirement of an interval the
  // lineage does not show is NotFound whatever else it would collide with, and a
  // refused one rolls its copy back with the turn (invariant 2).
  auto copied = copy_retired_interval(
      conn, lineage->kind, ancestry,
      RetireCopy{request.source_id, request.target_id, request.edge_type, request.valid_from,
                 request.branch, request.valid_to, stamp});
  if (!copied) {
    const EngineError* engine = sql::engine_error_of(copied.error());
    if (engine && classify_trigger_raise(*engine) == TriggerRaise::EdgeAlreadyOpen) {
      return fail(enrich_write_error(
          EdgeWriteContext{request.source_id, request.target_id, request.edge_type},
          std::move(copied.error()), conn));
    }
    return fail(std::move(copied.error()));
  }
  if (*copied == 0) {
    std::string id;
    id.append(request.source_id).append(" -> ").append(request.target_id);
    id.append(" (").append(request.edge_type).append(") at ").append(request.valid_from);
    return fail(errors::NotFound{std::move(id)});
  }
  const IntervalWrite retired{request.source_id,  request.target_id, request.edge_type,
                              request.valid_from, request.valid_to,  request.branch};
  return check_interval_overlap(conn, probe, retired);
}

namespace {

// `write` with the rules of an import's window around it (integrity/links_window.h).
template <class Write>
Status in_links_window(TurnContext& context, const EdgeKeyRef& edge, Write write) {
  const std::span<const EdgeKeyRef> edges(&edge, 1);
  auto window = before_link_writes(context, edges, LinkWriter::kPlain);
  if (!window) return fail(std::move(window.error()));
  if (auto written = write(); !written) return written;
  return after_link_writes(context, *window, edges, LinkWriter::kPlain);
}

}  // namespace

Status commands::AssertEdge::handle(TurnContext& context) {
  // Outside a window the check and the insert are the whole turn: one statement
  // (writer/stamped_transaction.h, invariant 4). Inside one, the edge is re-derived
  // first, and perhaps again after the insert, in one stamped transaction.
  auto whole_turn = [&] {
    return run_stamped(context, [&](std::string_view stamp) {
      return in_links_window(context, {edge.source_id, edge.target_id, edge.edge_type}, [&] {
        return handle_assert_edge(context.caches, context.writer, edge, stamp);
      });
    });
  };
  auto reads = [&]() -> Result<bool> {
    auto closed = links_window_closed(context);
    if (!closed || !*closed) return closed;
    if (auto clear = check_assertion(context.caches, context.writer, edge); !clear) {
      return fail(std::move(clear.error()));
    }
    return true;
  };
  return run_one_statement(
      context, reads,
      [&](const sql::TurnStampSource& stamp) {
        return insert_link_stamped(context.writer, edge, stamp);
      },
      whole_turn);
}

Status commands::RetireEdge::handle(TurnContext& context) {
  const RetireRequest request{source_id,  target_id, edge_type,
                              valid_from, valid_to,  branch ? *branch : kMainBranch};
  return run_stamped(context, [&](std::string_view stamp) {
    return in_links_window(context, {source_id, target_id, edge_type}, [&] {
      return handle_retire_edge(context.caches, context.writer, request, stamp);
    });
  });
}

}  // namespace korvane
