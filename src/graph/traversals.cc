#include "graph/traversals.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "branch/lineage.h"
#include "branch/typed_columns.h"
#include "graph/frontier_walk.h"
#include "graph/logged_concept.h"
#include "graph/walk_rows.h"
#include "graph/walk_sql.h"
#include "records.h"
#include "sql/connection.h"
#include "sql/statement.h"
#include "temporal/concept_reads.h"
#include "temporal/reconstruct.h"
#include "util/enum_index.h"
#include "util/json_tape.h"
#include "util/optional_view.h"

namespace korvane::graph {
namespace {

constexpr std::string_view kStatementName = "traversal";

std::string_view valid_instant(const TraversalBuilder& request, std::string_view now) {
  return request.as_of_valid ? std::string_view(*request.as_of_valid) : now;
}

// The ids of the statement's rows, in row order (already ascending), and under a ceiling
// the statement's verdict.
struct ReadIds {
  std::vector<std::string> ids;
  CeilingVerdict verdict = CeilingVerdict::complete;
  uint64_t rows = 0;  // the walk's rows up to its depth bound
};

Result<ReadIds> read_ids(sql::Statement& stmt, bool limited) {
  ReadIds out;
  const int id_column =
      limited ? index_of(TraverseIdsLimitedColumn::node_id) : index_of(TraverseIdsColumn::node_id);
  for (;;) {
    auto row = stmt.step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) break;
    if (limited) {
      // Every row carries the same verdict; the first decides.
      auto verdict = branch_columns::integer(stmt, kStatementName,
                                             index_of(TraverseIdsLimitedColumn::verdict));
      if (!verdict) return fail(std::move(verdict.error()));
      out.verdict = static_cast<CeilingVerdict>(*verdict);
      auto rows =
          branch_columns::integer(stmt, kStatementName, index_of(TraverseIdsLimitedColumn::rows));
      if (!rows) return fail(std::move(rows.error()));
      out.rows = static_cast<uint64_t>(*rows);
      if (stmt.column_is_null(id_column)) continue;  // a walk that reached no live concept
    }
    auto id = branch_columns::text(stmt, kStatementName, id_column);
    if (!id) return fail(std::move(id.error()));
    out.ids.push_back(std::move(*id));
  }
  return out;
}

// NodeAttributes of the logged payloads visible at `valid`, in the order of `ids`.
Result<std::vector<NodeAttributes>> hydrate_logged(const sql::Connection& conn,
                                                   const std::vector<std::string>& ids,
                                                   std::string_view recorded,
                                                   std::string_view valid) {
  std::vector<NodeAttributes> out;
  Status visited = visit_logged_concepts(conn, ids, recorded, valid,
                                         [&](const std::string& id, LoggedConceptFields&& fields) {
                                           out.push_back(NodeAttributes{
                                               .id = id,
                                               .title = std::move(fields.title),
                                               .content = std::move(fields.content),
                                               .embedding_model = std::move(fields.embedding_model),
                                               .extra = std::move(fields.extra),
                                           });
                                           return Status{};
                                         });
  if (!visited) return fail(std::move(visited.error()));
  return out;
}

}  // namespace

Result<AttributeMode> resolve_attribute_mode(const TraversalBuilder& request) {
  if (request.attribute_mode) return *request.attribute_mode;
  if (auto as_of =
          AsOf::from_instants(view_of(request.as_of_valid), view_of(request.as_of_recorded))) {
    return fail(errors::AttributeModeUnstated{std::move(*as_of)});
  }
  return AttributeMode::Current;
}

WalkValues walk_values(const TraversalBuilder& request, std::string_view now,
                       const Lineage& lineage, std::optional<int64_t> seq_bound) {
  return WalkValues{
      .start_node = request.start_node,
      .max_depth = request.max_depth,
      .valid = valid_instant(request, now),
      .min_weight = request.min_weight,
      .branch = request.branch ? std::string_view(*request.branch) : kMainBranch,
      .recorded = view_of(request.as_of_recorded),
      .seq_bound = seq_bound,
      .edge_types = request.edge_types,
      .limit = request.limit,
      .ancestry = lineage.ancestors,
      .depth_asked = request.max_depth,
  };
}

namespace {

// traverse_ids; with no `keep_going` the report of a walk cut at its depth bound is not
// settled (traverse drops it).
Result<TraversalIds> walk_ids(const sql::Connection& conn, const TraversalBuilder& request,
                              std::string_view now, const FunctionRef<bool()>* keep_going) {
  if (request.as_of_recorded) {
    auto reachable = temporal::recorded_instant_reachable(conn, *request.as_of_recorded);
    if (!reachable) return fail(std::move(reachable.error()));
    if (!*reachable) return fail(errors::RecordedInstantUnreachable{*request.as_of_recorded});
  }
  const std::string_view branch = request.branch ? std::string_view(*request.branch) : kMainBranch;
  auto lineage = resolve_lineage(conn, branch);
  if (!lineage) return fail(std::move(lineage.error()));

  auto seq_bound = walk_seq_bound(conn, view_of(request.as_of_recorded), request.limit.has_value());
  if (!seq_bound) return fail(std::move(seq_bound.error()));
  auto indexed = typed_indexes_laid(conn, request.edge_types);
  if (!indexed) return fail(std::move(indexed.error()));
  WalkValues values = walk_values(request, now, *lineage, *seq_bound);
  values.typed_indexes = *indexed;
  if (!request.limit) {
    // Without a ceiling only the set of reached nodes shows, which the node-once walk
    // reads at a cost that follows it.
    auto visited = walk_nodes_once(
        conn, lineage->kind, values, false, [](const sql::Statement&) { return Status{}; },
        [] { return Status{}; });
    if (!visited) return fail(std::move(visited.error()));
    auto live = live_concepts(conn, *visited, values.recorded, *seq_bound);
    if (!live) return fail(std::move(live.error()));
    return TraversalIds{std::move(*live), WalkOutcome::Complete};
  }

  // With a ceiling the rows of the recursive walk decide what is kept and the report.
  auto depth = walk_depth_cap(conn, request.max_depth);
  if (!depth) return fail(std::move(depth.error()));
  values.max_depth = *depth;
  const WalkShape shape = walk_shape(lineage->kind, values);
  auto lease = conn.cached(traverse_ids_sql(shape));
  if (!lease) return fail(std::move(lease.error()));
  Status bound = bind_walk(**lease, lineage->kind, values);
  if (bound) bound = bind_depth_asked(**lease, lineage->kind, values);
  if (!bound) return fail(std::move(bound.error()));
  auto read = read_ids(**lease, shape.limited);
  if (!read) return fail(std::move(read.error()));
  TraversalIds out{std::move(read->ids), WalkOutcome::Complete};
  switch (read->verdict) {
    case CeilingVerdict::complete:
      break;
    case CeilingVerdict::truncated:
      out.outcome = WalkOutcome::Truncated;
      break;
    case CeilingVerdict::rows_past_cut: {
      // The statement read every row up to the cut, so its ids are the walk's; the
      // rows of the depths after it decide the report. Each of those depths holds at
      // least one row (walk_sql.h, invariant 5), which often decides it alone.
      if (keep_going == nullptr) break;
      const auto at_least =
          static_cast<unsigned __int128>(read->rows) + (values.depth_asked - values.max_depth);
      if (at_least > *values.limit) {
        out.outcome = WalkOutcome::Truncated;
        break;
      }
      auto exceeds = walk_rows_exceed(conn, lineage->kind, values, *keep_going);
      if (!exceeds) return fail(std::move(exceeds.error()));
      if (*exceeds) out.outcome = WalkOutcome::Truncated;
      break;
    }
  }
  return out;
}

}  // namespace

Result<TraversalIds> traverse_ids(const sql::Connection& conn, const TraversalBuilder& request,
                                  std::string_view now, FunctionRef<bool()> keep_going) {
  return walk_ids(conn, request, now, &keep_going);
}

Result<std::vector<NodeAttributes>> traverse(const sql::Connection& conn,
                                             const TraversalBuilder& request,
                                             std::string_view now) {
  auto mode = resolve_attribute_mode(request);
  if (!mode) return fail(std::move(mode.error()));
  auto walked = walk_ids(conn, request, now, nullptr);
  if (!walked) return fail(std::move(walked.error()));
  if (walked->ids.empty() || *mode == AttributeMode::Omit) return std::vector<NodeAttributes>{};

  const std::string_view valid = valid_instant(request, now);
  if (*mode == AttributeMode::AtTime && request.as_of_recorded) {
    // The walk checked the reach of the hot log in this same read transaction, so the
    // log it read cannot have moved since: no second check is needed.
    return hydrate_logged(conn, walked->ids, *request.as_of_recorded, valid);
  }
  std::optional<std::string_view> at;
  if (*mode == AttributeMode::AtTime) at = valid;
  auto live = temporal::hydrate_concepts_valid(conn, walked->ids, at);
  if (!live) return fail(std::move(live.error()));
  std::vector<NodeAttributes> out;
  out.reserve(live->size());
  for (const std::string& id : walked->ids) {
    auto found = live->find(id);
    if (found != live->end()) out.push_back(std::move(found->second));
  }
  return out;
}

}  // namespace korvane::graph
