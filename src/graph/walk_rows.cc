#include "graph/walk_rows.h"

#include <algorithm>
#include <functional>
#include <numeric>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "graph/frontier_walk.h"
#include "graph/walk_periods.h"
#include "sql/statement.h"
#include "util/enum_index.h"

namespace korvane::graph {
namespace {

// Row counts reach 2^64 and past (2^64 - 1 depths of two rows each), and the count sums
// one such figure per node: all are summed wide, where none of the sums can overflow.
using Wide = unsigned __int128;

using Adjacency = std::span<const std::vector<uint32_t>>;

// Where stepping every node ended: with the answer, or at the depth from which every
// node on a cycle is reached exactly at its residues (walk_periods.h, invariant 2).
struct Stepped {
  std::optional<bool> answer;
  Wide rows = 0;                     // the rows of depths 0..filled
  uint64_t filled = 0;               // every reached phase has filled its class here
  std::vector<uint32_t> off_cycles;  // the nodes off the cycles the walk holds at `filled`
};

// Steps the sets of nodes depth by depth, as the walk holds them, until every reached
// phase of every component has filled its class (it keeps it filled: each node of the
// next class has a predecessor in this one).
Result<Stepped> step_depths(Adjacency out, uint32_t start, uint64_t max_depth, uint64_t limit,
                            const WalkPeriods& periods, WorkPace& pace) {
  Wide rows = 1;  // the start's row at depth 0
  std::vector<uint32_t> level = {start};
  std::vector<uint32_t> next;
  std::vector<uint64_t> added_at(out.size(), 0);  // the depth a node last joined `next` at
  std::vector<Residues> filled;                   // per component: the phases that filled
  uint64_t unfilled = 0;
  for (uint32_t c = 0; c < periods.period.size(); ++c) {
    filled.emplace_back(std::max<uint32_t>(periods.period[c], 1));
    if (periods.period[c] != 0) unfilled += periods.phases[c].members().size();
  }
  std::vector<uint32_t> present(periods.classes(), 0);  // per class: its nodes at this depth
  std::vector<uint32_t> touched;                        // a node of each class present
  const auto look = [&](uint64_t depth, const std::vector<uint32_t>& nodes) {
    for (uint32_t node : nodes) {
      if (!periods.on_cycle(node)) continue;
      const uint32_t c = periods.component[node];
      if (present[periods.first_class[c] + periods.class_of[node]]++ == 0) touched.push_back(node);
    }
    for (uint32_t node : touched) {
      const uint32_t c = periods.component[node];
      const uint32_t period = periods.period[c];
      const uint32_t k = periods.class_of[node];
      const uint32_t at = periods.first_class[c] + k;
      if (present[at] == periods.class_size[at]) {
        const auto phase = static_cast<uint32_t>((depth % period + period - k) % period);
        if (periods.phases[c].members().has(phase) && !filled[c].has(phase)) {
          filled[c].add(phase);
          --unfilled;
        }
      }
      present[at] = 0;
    }
    touched.clear();
  };
  const auto settled = [&](uint64_t depth) {
    Stepped out{std::nullopt, rows, depth, {}};
    for (uint32_t node : level) {
      if (!periods.on_cycle(node)) out.off_cycles.push_back(node);
    }
    return out;
  };
  look(0, level);
  if (unfilled == 0) return settled(0);
  // From depth (n - 1)^2 + 1 on, the sets of any graph of n nodes repeat with its period
  // (the index of a boolean matrix), so every reached phase has filled its class within
  // one more lap of at most n depths. Stepping past that bound means the phases were
  // misread: answer so rather than step on without end.
  const Wide settled_by = Wide{periods.reached} * periods.reached + periods.reached + 1;
  for (uint64_t depth = 1;; ++depth) {
    if (depth > settled_by) {
      return fail(errors::Engine{
          EngineError{EngineError::Origin::kOther, 0, "the walk's phases did not settle"}});
    }
    next.clear();
    uint64_t work = 1;
    for (uint32_t node : level) {
      work += out[node].size();
      for (uint32_t target : out[node]) {
        if (added_at[target] == depth) continue;
        added_at[target] = depth;
        next.push_back(target);
      }
    }
    if (!pace.spend(work)) return fail(WorkPace::interrupted());
    if (next.empty()) return Stepped{false};
    rows += next.size();
    if (rows > limit) return Stepped{true};
    if (depth == max_depth) return Stepped{false};
    if (depth >= periods.reached) {
      // A walk this long repeats a node: every depth to come holds a row (the cycle
      // between can be run round), and at most one per node.
      const Wide left = max_depth - depth;
      if (rows + left > limit) return Stepped{true};
      if (rows + left * periods.reached <= limit) return Stepped{false};
    }
    level.swap(next);
    look(depth, level);
    if (unfilled == 0) return settled(depth);
  }
}

// Whether `node`, on a cycle, is reached at `depth`, a depth past the fill.
bool reached_at(const WalkPeriods& periods, uint32_t node, uint64_t depth) {
  const uint32_t c = periods.component[node];
  const uint64_t period = periods.period[c];
  const uint64_t k = periods.class_of[node];
  return periods.phases[c].members().has(
      static_cast<uint32_t>((depth % period + period - k) % period));
}

// The rows of the nodes on a cycle at the `span` depths from `first` on, all past the
// fill: per class, the depths whose phase was reached.
Wide cycle_rows(const WalkPeriods& periods, uint64_t first, uint64_t span) {
  Wide rows = 0;
  for (uint32_t c = 0; c < periods.period.size(); ++c) {
    for (uint32_t k = 0; k < periods.period[c]; ++k) {
      const uint32_t size = periods.class_size[periods.first_class[c] + k];
      if (size != 0) rows += size * periods.phases[c].count(first, span, k);
    }
  }
  return rows;
}

// The rows of the nodes off the cycles at depths from + 1 .. to, stepped from `level`
// (those the walk holds at `from`, past the fill) through the nodes off the cycles
// alone: a predecessor on a cycle is reached at its residues, so the components are
// not stepped again.
Result<Wide> step_off_cycles(Adjacency out, const WalkPeriods& periods,
                             std::span<const std::pair<uint32_t, uint32_t>> exits,
                             std::vector<uint32_t> level, uint64_t from, uint64_t to,
                             WorkPace& pace) {
  Wide rows = 0;
  std::vector<uint64_t> added_at(out.size(), 0);
  std::vector<uint32_t> next;
  for (uint64_t depth = from + 1; depth <= to; ++depth) {
    next.clear();
    const auto add = [&](uint32_t node) {
      if (added_at[node] == depth) return;
      added_at[node] = depth;
      next.push_back(node);
    };
    uint64_t work = 1 + exits.size();
    for (uint32_t node : level) {
      work += out[node].size();
      for (uint32_t target : out[node]) {
        if (!periods.on_cycle(target)) add(target);
      }
    }
    for (const auto& [cycle_node, target] : exits) {
      if (reached_at(periods, cycle_node, depth - 1)) add(target);
    }
    if (!pace.spend(work)) return fail(WorkPace::interrupted());
    rows += next.size();
    level.swap(next);
  }
  return rows;
}

// The depths in [first, first + steps) some group of `u` holds, one by one, and
// among them those in the first `part_steps`.
struct Enumerated {
  Wide held = 0;
  Wide part = 0;
};

Result<Enumerated> enumerate_union(const ResidueUnion& u, uint64_t first, uint64_t steps,
                                   uint64_t part_steps, WorkPace& pace) {
  std::vector<uint32_t> at;
  for (const ResidueGroup& group : u.groups)
    at.push_back(static_cast<uint32_t>(first % group.period()));
  Enumerated out;
  for (uint64_t step = 0; step < steps; ++step) {
    if (step == part_steps) out.part = out.held;
    bool held = false;
    for (size_t g = 0; g < at.size(); ++g) {
      held = held || u.groups[g].members().has(at[g]);
      if (++at[g] == u.groups[g].period()) at[g] = 0;
    }
    out.held += held ? 1 : 0;
    if (!pace.spend(at.size())) return fail(WorkPace::interrupted());
  }
  if (part_steps >= steps) out.part = out.held;
  return out;
}

// The depths in [first, first + span) the union holds, by one lap of the lcm of its
// periods when that is shorter than the window (invariant 2 of walk_rows.h).
Result<Wide> union_count(const ResidueUnion& u, uint64_t first, uint64_t span, WorkPace& pace) {
  Wide lap = 1;
  for (const ResidueGroup& group : u.groups) {
    const uint64_t period = group.period();
    lap = lap / std::gcd(static_cast<uint64_t>(lap % period), period) * period;
    if (lap > span) break;
  }
  if (lap > span) {
    auto walked = enumerate_union(u, first, span, span, pace);
    if (!walked) return fail(std::move(walked.error()));
    return walked->held;
  }
  const auto steps = static_cast<uint64_t>(lap);
  auto walked = enumerate_union(u, first, steps, span % steps, pace);
  if (!walked) return fail(std::move(walked.error()));
  return span / steps * walked->held + walked->part;
}

// A node off the cycles whose tail is a union of several groups: its rows past the
// transient lie between `low` (its largest group's) and `high` (the sum of its groups',
// at most one per depth) until it is counted.
struct OpenUnion {
  const ResidueUnion* base = nullptr;
  uint64_t shift = 0;
  Wide low = 0;
  Wide high = 0;
};

// The rows of the nodes off the cycles at depths [tail, max_depth], past the longest
// path off the cycles after the fill, added to `total` (every other row), against
// `limit`: per node by its tail (walk_periods.h, invariant 3); the unions of several
// groups last, counted one base at a time while their bounds leave the answer open.
Result<bool> count_off_cycles(const WalkPeriods& periods, Wide total, uint64_t tail,
                              uint64_t max_depth, uint64_t limit, WorkPace& pace) {
  const uint64_t span = max_depth - tail + 1;  // tail >= 1, so this is below 2^64
  std::vector<OpenUnion> open;
  Wide low = 0;
  Wide high = 0;
  for (uint32_t node = 0; node < periods.component.size(); ++node) {
    if (periods.component[node] == kUnreached || periods.on_cycle(node)) continue;
    const NodeTail& own = periods.tail[node];
    if (!own.base) continue;
    const std::vector<ResidueGroup>& groups = own.base->groups;
    if (groups.size() == 1) {
      total += groups[0].count(tail, span, own.shift);
      continue;
    }
    // A union's shift is below the tail (walk_periods.h, invariant 3), so its window
    // of the base's depths starts at depth 0 or later.
    OpenUnion bounds{own.base.get(), own.shift, 0, 0};
    for (const ResidueGroup& group : groups) {
      const Wide part = group.count(tail - own.shift, span, 0);
      bounds.low = std::max(bounds.low, part);
      bounds.high += part;
    }
    bounds.high = std::min<Wide>(bounds.high, span);
    low += bounds.low;
    high += bounds.high;
    open.push_back(bounds);
  }
  if (total + low > limit) return true;
  if (total + high <= limit) return false;
  std::sort(open.begin(), open.end(), [](const OpenUnion& a, const OpenUnion& b) {
    return std::less<const ResidueUnion*>()(a.base, b.base);
  });
  Wide whole = 0;  // the count of the current base over [tail, max_depth], once known
  bool whole_known = false;
  for (size_t i = 0; i < open.size(); ++i) {
    const OpenUnion& node = open[i];
    const ResidueUnion& base = *node.base;
    if (i == 0 || open[i - 1].base != node.base) whole_known = false;
    Wide exact = 0;
    if (node.shift > span) {
      auto walked = enumerate_union(base, tail - node.shift, span, span, pace);
      if (!walked) return fail(std::move(walked.error()));
      exact = walked->held;
    } else {
      if (!whole_known) {
        auto counted = union_count(base, tail, span, pace);
        if (!counted) return fail(std::move(counted.error()));
        whole = *counted;
        whole_known = true;
      }
      exact = whole;
      if (node.shift != 0) {
        // The window moved back by the shift: it gains the depths before the tail and
        // loses as many at its end.
        auto gained = enumerate_union(base, tail - node.shift, node.shift, node.shift, pace);
        if (!gained) return fail(std::move(gained.error()));
        auto lost = enumerate_union(base, max_depth - node.shift + 1, node.shift, node.shift, pace);
        if (!lost) return fail(std::move(lost.error()));
        exact = exact + gained->held - lost->held;
      }
    }
    total += exact;
    low -= node.low;
    high -= node.high;
    if (total + low > limit) return true;
    if (total + high <= limit) return false;
  }
  return total > limit;
}

}  // namespace

Result<bool> walk_rows_exceed(Adjacency out, uint32_t start, uint64_t max_depth, uint64_t limit,
                              FunctionRef<bool()> keep_going) {
  if (limit == 0) return true;  // the start's row at depth 0
  if (max_depth == 0) return false;
  WorkPace pace(keep_going);
  auto periods = walk_periods(out, start, pace);
  if (!periods) return fail(std::move(periods.error()));
  auto stepped = step_depths(out, start, max_depth, limit, *periods, pace);
  if (!stepped) return fail(std::move(stepped.error()));
  if (stepped->answer) return *stepped->answer;
  // Past the fill (below max_depth, or the stepping would have answered): the nodes on
  // a cycle by their residues, those off the cycles stepped alone until the longest
  // path off the cycles has passed, then by their tails.
  const uint64_t filled = stepped->filled;
  Wide total = stepped->rows + cycle_rows(*periods, filled + 1, max_depth - filled);
  if (total > limit) return true;
  std::vector<std::pair<uint32_t, uint32_t>> exits;  // edges from a cycle to a node off them
  for (uint32_t node = 0; node < out.size(); ++node) {
    if (periods->component[node] == kUnreached || !periods->on_cycle(node)) continue;
    for (uint32_t target : out[node]) {
      if (!periods->on_cycle(target)) exits.emplace_back(node, target);
    }
  }
  const uint64_t window_end = std::min<uint64_t>(max_depth, filled + periods->longest_off_cycles);
  auto window = step_off_cycles(out, *periods, exits, std::move(stepped->off_cycles), filled,
                                window_end, pace);
  if (!window) return fail(std::move(window.error()));
  total += *window;
  if (total > limit || window_end == max_depth) return total > limit;
  return count_off_cycles(*periods, total, window_end + 1, max_depth, limit, pace);
}

Result<bool> walk_rows_exceed(const sql::Connection& conn, LineageKind kind,
                              const WalkValues& values, FunctionRef<bool()> keep_going) {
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
  return walk_rows_exceed(out, 0, values.depth_asked, *values.limit, keep_going);
}

}  // namespace korvane::graph
