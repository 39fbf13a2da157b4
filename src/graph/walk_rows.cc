#include "graph/walk_rows.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "graph/frontier_walk.h"
#include "sql/statement.h"
#include "util/enum_index.h"

namespace korvane::graph {
namespace {

// Row counts reach 2^64 and past (2^64 - 1 depths of two rows each): they are summed
// wide, where no product of the count below can overflow.
using Wide = unsigned __int128;

}  // namespace

bool walk_rows_exceed(std::span<const std::vector<uint32_t>> out, uint32_t start,
                      uint64_t max_depth, uint64_t limit) {
  const size_t nodes = out.size();
  Wide rows = 1;  // the start's row at depth 0
  if (rows > limit) return true;
  std::vector<uint32_t> level = {start};
  std::vector<uint32_t> next;
  std::vector<uint64_t> added_at(nodes, 0);  // the depth a node last joined `next` at
  // Brent's cycle finding over the sequence of sets: `saved` is the set at depth
  // saved_depth, replaced whenever the distance to it reaches `span` (doubled each
  // time), and `totals[i]` is the row count up to depth saved_depth + i.
  std::vector<uint32_t> saved = level;
  uint64_t saved_depth = 0;
  uint64_t span = 1;
  std::vector<Wide> totals = {rows};
  for (uint64_t depth = 1; depth <= max_depth; ++depth) {
    next.clear();
    for (uint32_t node : level) {
      for (uint32_t target : out[node]) {
        if (added_at[target] == depth) continue;
        added_at[target] = depth;
        next.push_back(target);
      }
    }
    if (next.empty()) return false;
    std::sort(next.begin(), next.end());
    rows += next.size();
    if (rows > limit) return true;
    totals.push_back(rows);
    if (depth >= nodes) {
      // A walk this long repeats a node: every depth to come holds a row, and at most
      // one per node.
      const Wide left = max_depth - depth;
      if (rows + left > limit) return true;
      if (rows + left * nodes <= limit) return false;
    }
    if (next == saved) {
      // The sets repeat every `period` depths from saved_depth on.
      const uint64_t period = depth - saved_depth;
      const Wide per_period = totals[period] - totals[0];
      const Wide after = max_depth - saved_depth;
      const Wide whole = after / period;
      const auto part = static_cast<size_t>(after % period);
      return totals[0] + whole * per_period + (totals[part] - totals[0]) > limit;
    }
    if (depth - saved_depth == span) {
      saved = next;
      saved_depth = depth;
      span *= 2;
      totals.assign(1, rows);
    }
    level.swap(next);
  }
  return false;
}

Result<bool> walk_rows_exceed(const sql::Connection& conn, LineageKind kind,
                              const WalkValues& values) {
  WalkValues reach = values;
  reach.max_depth = values.depth_asked;
  std::vector<std::pair<std::string, std::string>> edges;
  const int source = index_of(SubgraphEdgeColumn::source_id);
  const int target = index_of(SubgraphEdgeColumn::target_id);
  auto visited = walk_nodes_once(
      conn, kind, reach, false,
      [&](const sql::Statement& stmt) {
        // A NULL target is no node (frontier_walk.h, invariant 4).
        if (!stmt.column_is_null(target)) {
          edges.emplace_back(stmt.column_text(source), stmt.column_text(target));
        }
        return Status{};
      },
      [] { return Status{}; });
  if (!visited) return fail(std::move(visited.error()));

  std::unordered_map<std::string_view, uint32_t> number;  // views of `visited`
  number.reserve(visited->size());
  for (const std::string& node : *visited)
    number.emplace(node, static_cast<uint32_t>(number.size()));
  std::vector<std::vector<uint32_t>> out(visited->size());
  for (const auto& [from, to] : edges) {
    // Every edge read leaves a visited node for another: the depth asked is past the
    // cut, itself past every node's first depth.
    const auto s = number.find(from);
    const auto t = number.find(to);
    if (s != number.end() && t != number.end()) out[s->second].push_back(t->second);
  }
  for (std::vector<uint32_t>& targets : out) {
    std::sort(targets.begin(), targets.end());
    targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
  }
  return walk_rows_exceed(out, 0, values.depth_asked, *values.limit);
}

}  // namespace korvane::graph
