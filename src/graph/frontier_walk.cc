#include "graph/frontier_walk.h"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "branch/typed_columns.h"
#include "sql/connection.h"
#include "sql/statement.h"
#include "temporal/materialized_state.h"
#include "util/enum_index.h"

namespace korvane::graph {
namespace {

constexpr std::string_view kLiveStatement = "walked concepts";

// Ids per liveness statement.
constexpr size_t kLiveSlots = 512;

}  // namespace

Result<VisitedNodes> walk_nodes_once(const sql::Connection& conn, LineageKind kind,
                                     const WalkValues& values, bool edges_at_bound,
                                     FunctionRef<Status(const sql::Statement&)> on_edge,
                                     FunctionRef<Status()> on_batch) {
  VisitedNodes visited;
  std::unordered_set<std::string_view> seen;  // views of `visited`
  visited.emplace_back(values.start_node);
  seen.insert(visited.back());

  const WalkShape shape = walk_shape(kind, values);
  const int target = index_of(SubgraphEdgeColumn::target_id);
  std::vector<std::string_view> level;
  size_t level_begin = 0;  // the current depth's nodes are visited[level_begin, level_end)
  for (uint64_t depth = 0; level_begin < visited.size(); ++depth) {
    const bool below_bound = depth < values.max_depth;
    if (!below_bound && !(edges_at_bound && depth == values.max_depth)) break;
    const size_t level_end = visited.size();
    // In id order, consecutive seeks of the edge index land on neighbouring pages.
    level.assign(visited.begin() + static_cast<std::ptrdiff_t>(level_begin), visited.end());
    std::sort(level.begin(), level.end());
    for (size_t first = 0; first < level.size(); first += kFrontierSlots) {
      const std::span<const std::string_view> batch =
          std::span(level).subspan(first, std::min(kFrontierSlots, level.size() - first));
      const size_t slots = batch_slots(batch.size(), kFrontierSlots);
      auto lease = conn.cached(frontier_edges_sql(shape, slots));
      if (!lease) return fail(std::move(lease.error()));
      sql::Statement& stmt = **lease;
      if (Status bound = bind_frontier(stmt, kind, values, batch, slots); !bound) {
        return fail(std::move(bound.error()));
      }
      for (;;) {
        auto row = stmt.step();
        if (!row) return fail(std::move(row.error()));
        if (!*row) break;
        if (Status taken = on_edge(stmt); !taken) return fail(std::move(taken.error()));
        if (!below_bound || stmt.column_is_null(target)) continue;  // invariants (3), (4)
        const std::string_view next = stmt.column_text(target);
        if (seen.contains(next)) continue;
        visited.emplace_back(next);
        seen.insert(visited.back());
      }
      if (Status done = on_batch(); !done) return fail(std::move(done.error()));
    }
    level_begin = level_end;
  }
  return visited;
}

Result<std::vector<std::string>> live_concepts(const sql::Connection& conn,
                                               const VisitedNodes& nodes,
                                               std::optional<std::string_view> recorded,
                                               std::optional<int64_t> seq_bound) {
  // In id order, consecutive seeks of the concepts' id index land on neighbouring pages;
  // the answer comes back in that order too.
  std::vector<std::string_view> sorted(nodes.begin(), nodes.end());
  std::sort(sorted.begin(), sorted.end());
  std::vector<std::string> live;
  for (size_t first = 0; first < sorted.size(); first += kLiveSlots) {
    const std::span<const std::string_view> batch =
        std::span(sorted).subspan(first, std::min(kLiveSlots, sorted.size() - first));
    const size_t slots = batch_slots(batch.size(), kLiveSlots);
    auto lease =
        conn.cached(recorded ? live_concepts_recorded_sql(slots) : live_concepts_sql(slots));
    if (!lease) return fail(std::move(lease.error()));
    sql::Statement& stmt = **lease;
    if (Status bound = bind_live_concepts(stmt, recorded, seq_bound, batch, slots); !bound) {
      return fail(std::move(bound.error()));
    }
    for (;;) {
      auto row = stmt.step();
      if (!row) return fail(std::move(row.error()));
      if (!*row) break;
      auto id = branch_columns::text(stmt, kLiveStatement, 0);
      if (!id) return fail(std::move(id.error()));
      live.push_back(std::move(*id));
    }
  }
  // Each batch answers in id order; sorting again costs little and does not rely on it.
  std::sort(live.begin(), live.end());
  live.erase(std::unique(live.begin(), live.end()), live.end());
  return live;
}

}  // namespace korvane::graph
