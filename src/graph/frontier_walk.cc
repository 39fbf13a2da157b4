#include "graph/frontier_walk.h"

#include <algorithm>
#include <deque>
#include <unordered_set>
#include <utility>

#include "branch/typed_columns.h"
#include "graph/frontier_sql.h"
#include "sql/connection.h"
#include "sql/statement.h"
#include "sql/statement_cache.h"
#include "temporal/log_sql.h"
#include "temporal/materialized_state.h"
#include "util/enum_index.h"

namespace korvane::graph {
namespace {

constexpr std::string_view kLiveStatement = "walked concepts";

// Ids per liveness statement at a recorded instant. Now, a frontier batch's worth: past a
// few hundred ids the planner builds a Bloom filter over all of concepts first.
constexpr size_t kLiveSlots = 512;
constexpr size_t kLiveSlotsNow = kFrontierSlots;

// At a recorded instant the walk starts without the log's seq_id bound (walk_seq_bound)
// and reads it once the edges it has read outnumber this share of the log's rows, as one
// rents until the rent paid equals the price: a walk that stays small never pays for
// the bound, and one that reaches much of the log pays at most about twice the cheaper
// choice. The share is the one of those compared that served walks and loads at early,
// middle and late instants best (bench/README.md has the figures).
constexpr int64_t kLogRowsPerBoundedEdge = 32;

// Replaces kSeekFromNewest by the log's bound once the walk has read more than
// kLogRowsPerBoundedEdge-th of the log's rows; no change before, or without an instant.
class LateBound {
 public:
  explicit LateBound(WalkValues& values)
      : values_(values),
        pending_(values.recorded.has_value() && values.seq_bound == kSeekFromNewest) {}

  Status after_rows(const sql::Connection& conn, int64_t rows) {
    if (!pending_) return {};
    rows_ += rows;
    if (log_rows_ < 0) {
      auto newest = temporal::newest_seq_id(conn);
      if (!newest) return fail(std::move(newest.error()));
      log_rows_ = *newest;
    }
    if (rows_ * kLogRowsPerBoundedEdge <= log_rows_) return {};
    pending_ = false;
    auto bound = temporal::seq_bound_at(conn, *values_.recorded);
    if (!bound) return fail(std::move(bound.error()));
    values_.seq_bound = *bound;
    return {};
  }

 private:
  WalkValues& values_;
  bool pending_;
  int64_t rows_ = 0;
  int64_t log_rows_ = -1;  // the largest seq_id, read at the first batch's end
};

// The frontier statement per slot count, leased once per walk and run again for each
// batch and type, over the walk's values bound at its first run: only the batch's nodes
// and its type change between runs, and the log's seq_id bound once (LateBound). The
// connection's cache finds the statement by its shape's key (frontier_key), so the text
// of some kilobytes is built once per connection and never hashed.
class LeasesBySlots {
 public:
  struct Leased {
    sql::Statement* stmt;
    bool bound;  // the walk's values are bound as they stand: rebind the batch alone
  };

  Result<Leased> get(const sql::Connection& conn, const WalkShape& shape, size_t slots,
                     std::optional<int64_t> seq_bound) {
    for (auto& lease : leases_) {
      if (lease.slots != slots || lease.logged_types != shape.logged_types) continue;
      const bool bound = lease.seq_bound == seq_bound;
      lease.seq_bound = seq_bound;
      return Leased{&*lease.lease, bound};
    }
    auto lease = conn.cached_built(frontier_key(shape, slots),
                                   [&] { return frontier_edges_sql(shape, slots); });
    if (!lease) return fail(std::move(lease.error()));
    return Leased{
        &*leases_.emplace_back(slots, shape.logged_types, seq_bound, std::move(*lease)).lease,
        false};
  }

 private:
  struct Lease {
    Lease(size_t count, LoggedTypes types, std::optional<int64_t> bound,
          sql::CachedStatement leased)
        : slots(count), logged_types(types), seq_bound(bound), lease(std::move(leased)) {}
    size_t slots;
    LoggedTypes logged_types;
    std::optional<int64_t> seq_bound;  // as bound at the last run
    sql::CachedStatement lease;
  };
  std::deque<Lease> leases_;
};

// One run of the frontier statement per batch: the edge type it follows (none for
// every type) and how it reads the log's types.
struct Pass {
  std::span<const std::string> edge_types;
  LoggedTypes logged_types;
};

// The frontier statement's batch for `shape`: one node where that statement reads in
// place (walk_sql.h), else kFrontierSlots.
size_t frontier_batch(const WalkShape& shape) {
  return reads_in_place(shape) ? 1 : kFrontierSlots;
}

}  // namespace

Result<VisitedNodes> walk_nodes_once(const sql::Connection& conn, LineageKind kind,
                                     WalkValues values, bool edges_at_bound,
                                     FunctionRef<Status(const sql::Statement&)> on_edge,
                                     FunctionRef<Status()> on_batch) {
  LateBound late_bound(values);
  VisitedNodes visited;
  std::unordered_set<std::string_view> seen;  // views of `visited`
  visited.emplace_back(values.start_node);
  seen.insert(visited.back());

  // The frontier statement follows one edge type (invariant 8 of walk_sql.h): a walk of
  // several runs it once per type, each type once.
  std::vector<Pass> passes;
  for (size_t i = 0; i < values.edge_types.size(); ++i) {
    const auto earlier = values.edge_types.begin() + static_cast<std::ptrdiff_t>(i);
    if (std::find(values.edge_types.begin(), earlier, values.edge_types[i]) == earlier) {
      passes.push_back({values.edge_types.subspan(i, 1), LoggedTypes::as_asked});
    }
  }
  if (passes.empty()) passes.push_back({{}, LoggedTypes::as_asked});
  // Untyped at an instant, the levels after the start node's read by key: a pass per key
  // of the log's walk index, which reads each version from that index alone, the first
  // of them reading the ids of extra bars untyped too. The start node alone reads untyped, so a
  // walk of one step never pays for reading the keys.
  std::optional<std::vector<std::string>> keys;
  const bool by_key = values.recorded && values.edge_types.empty();
  WalkShape shape = walk_shape(kind, values);
  const size_t largest = frontier_batch(shape);
  LeasesBySlots leases;
  const int target = index_of(SubgraphEdgeColumn::target_id);
  std::vector<std::string_view> level;
  size_t level_begin = 0;  // the current depth's nodes are visited[level_begin, level_end)
  for (uint64_t depth = 0; level_begin < visited.size(); ++depth) {
    const bool below_bound = depth < values.max_depth;
    if (!below_bound && !(edges_at_bound && depth == values.max_depth)) break;
    const size_t level_end = visited.size();
    if (by_key && depth == 1) {
      auto read = logged_type_keys(conn);
      if (!read) return fail(std::move(read.error()));
      keys = std::move(*read);
      if (keys && !keys->empty()) {
        passes.clear();
        for (size_t i = 0; i < keys->size(); ++i) {
          passes.push_back({std::span<const std::string>(*keys).subspan(i, 1),
                            i == 0 ? LoggedTypes::keyed_barred : LoggedTypes::keyed});
        }
      }
    }
    // In id order, consecutive seeks of the edge index land on neighbouring pages.
    level.assign(visited.begin() + static_cast<std::ptrdiff_t>(level_begin), visited.end());
    std::sort(level.begin(), level.end());
    for (size_t first = 0; first < level.size(); first += largest) {
      const std::span<const std::string_view> batch =
          std::span(level).subspan(first, std::min(largest, level.size() - first));
      const size_t slots = batch_slots(batch.size(), largest);
      int64_t rows = 0;
      for (const Pass& pass : passes) {
        WalkValues one = values;
        one.edge_types = pass.edge_types;
        one.logged_types = pass.logged_types;
        // A keyed pass reads the walk index, which logged_type_keys found laid.
        if (pass.logged_types != LoggedTypes::as_asked) one.typed_indexes = true;
        shape = walk_shape(kind, one);
        auto leased = leases.get(conn, shape, slots, one.seq_bound);
        if (!leased) return fail(std::move(leased.error()));
        sql::Statement& stmt = *leased->stmt;
        stmt.rewind();  // the run before ended, or failed the walk
        Status bound = leased->bound ? bind_frontier_batch(stmt, kind, one, batch, slots)
                                     : bind_frontier(stmt, kind, one, batch, slots);
        if (!bound) return fail(std::move(bound.error()));
        for (;;) {
          auto row = stmt.step();
          if (!row) return fail(std::move(row.error()));
          if (!*row) break;
          ++rows;
          if (Status taken = on_edge(stmt); !taken) return fail(std::move(taken.error()));
          if (!below_bound || stmt.column_is_null(target)) continue;  // invariants (3), (4)
          const std::string_view next = stmt.column_text(target);
          if (seen.contains(next)) continue;
          visited.emplace_back(next);
          seen.insert(visited.back());
        }
      }
      if (Status done = on_batch(); !done) return fail(std::move(done.error()));
      if (Status done = late_bound.after_rows(conn, rows); !done) {
        return fail(std::move(done.error()));
      }
    }
    level_begin = level_end;
  }
  return visited;
}

Result<std::optional<int64_t>> walk_seq_bound(const sql::Connection& conn,
                                              std::optional<std::string_view> recorded,
                                              bool limited) {
  if (!recorded) return std::optional<int64_t>();
  if (!limited) return std::optional<int64_t>(kSeekFromNewest);
  return temporal::seq_bound_at(conn, *recorded);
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
  const size_t largest = recorded ? kLiveSlots : kLiveSlotsNow;
  for (size_t first = 0; first < sorted.size(); first += largest) {
    const std::span<const std::string_view> batch =
        std::span(sorted).subspan(first, std::min(largest, sorted.size() - first));
    const size_t slots = batch_slots(batch.size(), largest);
    auto lease = conn.cached_built(live_concepts_key(recorded.has_value(), slots), [&] {
      return recorded ? live_concepts_recorded_sql(slots) : live_concepts_sql(slots);
    });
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
  // Each batch answers in id order; the check costs less than sorting again, and the
  // answer does not rely on it.
  if (!std::is_sorted(live.begin(), live.end())) std::sort(live.begin(), live.end());
  live.erase(std::unique(live.begin(), live.end()), live.end());
  return live;
}

}  // namespace korvane::graph
