// Edge batches: the in-batch overlap search and the transactional insert of an atomic
// batch.
#include "ledger/edge_batch.h"

#include <algorithm>
#include <functional>
#include <map>
#include <numeric>
#include <optional>
#include <set>
#include <tuple>
#include <utility>

#include "ledger/edge_writes.h"
#include "ledger/link_sql.h"
#include "ledger/write_error.h"
#include "sql/connection.h"
#include "util/timestamp.h"
#include "writer/stamped_transaction.h"
#include "writer/write_caches.h"

namespace korvane {
namespace {

bool same_edge(const EdgeAssertion& a, const EdgeAssertion& b) {
  return a.source_id == b.source_id && a.target_id == b.target_id && a.edge_type == b.edge_type &&
         a.branch_name() == b.branch_name();
}

DbError batch_overlap(const EdgeAssertion& row, const EdgeAssertion& existing) {
  return errors::OverlappingInterval{errors::OverlappingIntervalFields{
      row.source_id, row.target_id, row.edge_type, row.valid_from, row.valid_to,
      existing.valid_from, existing.valid_to, true}};
}

// `rows`' positions sorted by edge key and start; stable, so among equal rows the
// earlier one in input order comes first.
std::vector<size_t> key_order(std::span<const EdgeAssertion> rows) {
  std::vector<size_t> order(rows.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return cmp_edge_key(rows, a, b); });
  return order;
}

// find_repeated_start over positions already in key_order.
Status repeated_start_in(std::span<const EdgeAssertion> rows, const std::vector<size_t>& order) {
  std::optional<size_t> later;  // the first repeat in input order, with its earlier twin
  size_t earlier = 0;
  for (size_t k = 1; k < order.size(); ++k) {
    const EdgeAssertion& previous = rows[order[k - 1]];
    const EdgeAssertion& row = rows[order[k]];
    if (!same_edge(previous, row) || previous.valid_from != row.valid_from) continue;
    if (!later || order[k] < *later) {
      later = order[k];
      earlier = order[k - 1];
    }
  }
  if (later) return fail(batch_overlap(rows[*later], rows[earlier]));
  return {};
}

}  // namespace

Status find_batch_overlap(std::span<const EdgeAssertion> rows) {
  if (rows.size() < 2) return {};
  const std::vector<size_t> order = key_order(rows);
  if (Status distinct = repeated_start_in(rows, order); !distinct) return distinct;

  const size_t n = order.size();
  for (size_t group = 0; group < n;) {
    const EdgeAssertion& head = rows[order[group]];
    size_t group_end = group + 1;
    while (group_end < n && same_edge(head, rows[order[group_end]]))
      ++group_end;

    // Over the runs already passed: the row reaching furthest, and the one reaching
    // furthest short of OPEN. Every earlier row starts no later than the row checked,
    // so the furthest-reaching one decides whether any earlier row overlaps it.
    const EdgeAssertion* reach_all = nullptr;
    const EdgeAssertion* reach_closed = nullptr;
    for (size_t run = group; run < group_end;) {
      const std::string& from = rows[order[run]].valid_from;
      size_t run_end = run + 1;
      while (run_end < group_end && rows[order[run_end]].valid_from == from)
        ++run_end;

      for (size_t k = run; k < run_end; ++k) {
        const EdgeAssertion& row = rows[order[k]];
        const EdgeAssertion* reference = row.valid_to == kOpen ? reach_closed : reach_all;
        if (reference && row.valid_from < reference->valid_to && row.valid_from < row.valid_to) {
          return fail(batch_overlap(row, *reference));
        }
      }
      // Offered only after the whole run was checked, so rows sharing a start are
      // never compared with each other (find_repeated_start has refused such pairs
      // already; the search alone stays as the batch defines it). Equal ends keep the
      // earlier row.
      for (size_t k = run; k < run_end; ++k) {
        const EdgeAssertion& row = rows[order[k]];
        if (!reach_all || row.valid_to > reach_all->valid_to) reach_all = &row;
        if (row.valid_to != kOpen && (!reach_closed || row.valid_to > reach_closed->valid_to)) {
          reach_closed = &row;
        }
      }
      run = run_end;
    }
    group = group_end;
  }
  return {};
}

Status find_repeated_start(std::span<const EdgeAssertion> rows) {
  if (rows.size() < 2) return {};
  return repeated_start_in(rows, key_order(rows));
}

Status find_sequence_overlap(std::span<const EdgeAssertion> rows) {
  if (rows.size() < 2) return {};
  // Rows grouped by edge, in input order within each edge: the hash of the key first
  // (cheap to compare), then the key itself, then the position.
  struct Keyed {
    uint64_t hash;
    size_t index;
  };
  std::vector<Keyed> order;
  order.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    const EdgeAssertion& row = rows[i];
    uint64_t h = std::hash<std::string_view>{}(row.source_id);
    for (std::string_view part :
         {std::string_view(row.target_id), std::string_view(row.edge_type), row.branch_name()}) {
      h = (h ^ std::hash<std::string_view>{}(part)) * 0x9E3779B97F4A7C15ull;
    }
    order.push_back({h, i});
  }
  auto key_of = [&](size_t i) {
    const EdgeAssertion& row = rows[i];
    return std::tuple<std::string_view, std::string_view, std::string_view, std::string_view>(
        row.source_id, row.target_id, row.edge_type, row.branch_name());
  };
  std::sort(order.begin(), order.end(), [&](const Keyed& a, const Keyed& b) {
    if (a.hash != b.hash) return a.hash < b.hash;
    if (auto c = key_of(a.index) <=> key_of(b.index); c != 0) return c < 0;
    return a.index < b.index;
  });

  std::optional<size_t> first;   // the earliest offending row in input order
  std::optional<DbError> found;  // its error
  for (size_t group = 0; group < order.size();) {
    size_t end = group + 1;
    while (end < order.size() && order[end].hash == order[group].hash &&
           key_of(order[end].index) == key_of(order[group].index)) {
      ++end;
    }
    if (end - group > 1) {
      // The edge's intervals so far, by start: pairwise disjoint, since a row that
      // would overlap one stops the walk, so only the neighbours of a start can collide.
      std::map<std::string_view, std::string_view> intervals;
      for (size_t k = group; k < end; ++k) {
        const size_t index = order[k].index;
        if (first && index > *first) break;  // an earlier row already decides
        const EdgeAssertion& row = rows[index];
        const std::string_view from = row.valid_from;
        const std::string_view to = row.valid_to;
        const std::pair<const std::string_view, std::string_view>* hit = nullptr;
        auto next = intervals.upper_bound(from);
        if (next != intervals.end() && next->first < to) hit = &*next;
        if (!hit && next != intervals.begin()) {
          auto before = std::prev(next);
          if (before->first == from && before != intervals.begin()) before = std::prev(before);
          if (before->first != from && from < before->second) hit = &*before;
        }
        if (hit) {
          first = index;
          if (to == kOpen && hit->second == kOpen) {
            found = errors::SingleOpenViolation{row.source_id, row.target_id, row.edge_type};
          } else {
            found = batch_overlap(row, EdgeAssertion{.valid_from = std::string(hit->first),
                                                     .valid_to = std::string(hit->second)});
          }
          break;
        }
        intervals[from] = to;
      }
    }
    group = end;
  }
  if (found) return fail(std::move(*found));
  return {};
}

std::vector<std::string> distinct_branches(std::span<const EdgeAssertion> rows) {
  std::vector<std::string> names;
  for (const EdgeAssertion& row : rows) {
    const std::string_view name = row.branch_name();
    if (std::find(names.begin(), names.end(), name) == names.end()) names.emplace_back(name);
  }
  if (names.empty()) names.emplace_back(kMainBranch);
  return names;
}

Result<uint64_t> insert_edge_batch(WriteCaches& caches, const sql::Connection& conn,
                                   std::span<const EdgeAssertion> rows, std::string_view stamp) {
  if (rows.empty()) return 0;
  if (auto clear = find_batch_overlap(rows); !clear) return fail(std::move(clear.error()));
  const std::vector<std::string> names = distinct_branches(rows);
  auto lineage = resolve_batch_lineages(caches, conn, names);
  if (!lineage) return fail(std::move(lineage.error()));

  // The turn's transaction holds the write lock since before the stamp: the checks
  // below and the inserts see one state (invariant 1).
  {
    // The batch's guards, one per distinct name in first-appearance order, all under
    // the batch's kind (under Branch even the trunk reads through its own ancestry).
    std::vector<OverlapProbe> guards;
    guards.reserve(names.size());
    for (const std::string& name : names) {
      guards.push_back(build_overlap_probe(lineage->rows, name, lineage->kind));
    }
    const OverlapProbe* guard = &guards.front();
    for (const EdgeAssertion& row : rows) {
      const std::string_view name = row.branch_name();
      if (guard->branch != name) {
        guard = &*std::find_if(guards.begin(), guards.end(),
                               [&](const OverlapProbe& g) { return g.branch == name; });
      }
      if (auto clear = check_interval_overlap(conn, *guard, IntervalWrite::of(row)); !clear) {
        return fail(std::move(clear.error()));  // the turn rolls back
      }
    }
  }

  for (const EdgeAssertion& row : rows) {
    // One lease per row (invariant 4): its end resets the insert for the next one.
    if (auto inserted = insert_link(conn, row, stamp); !inserted) {
      // Enriched while the transaction is still open, so the probes see the state
      // the insert was refused in.
      DbError error =
          enrich_write_error(EdgeWriteContext{row.source_id, row.target_id, row.edge_type},
                             std::move(inserted.error()), conn);
      return fail(std::move(error));  // the turn rolls back
    }
  }
  return static_cast<uint64_t>(rows.size());
}

std::vector<EdgeKeyRef> distinct_edges(std::span<const EdgeAssertion> rows) {
  std::vector<EdgeKeyRef> edges;
  std::set<std::tuple<std::string_view, std::string_view, std::string_view>> seen;
  for (const EdgeAssertion& row : rows) {
    if (seen.emplace(row.source_id, row.target_id, row.edge_type).second) {
      edges.push_back({row.source_id, row.target_id, row.edge_type});
    }
  }
  return edges;
}

Result<uint64_t> write_edge_batch(TurnContext& context, std::span<const EdgeAssertion> rows,
                                  std::string_view stamp, LinkWriter writer) {
  if (rows.empty()) return 0;
  const std::vector<EdgeKeyRef> edges = distinct_edges(rows);
  auto window = before_link_writes(context, edges, writer);
  if (!window) return fail(std::move(window.error()));
  auto written = insert_edge_batch(context.caches, context.writer, rows, stamp);
  if (!written) return written;
  if (auto after = after_link_writes(context, *window, edges, writer); !after) {
    return fail(std::move(after.error()));
  }
  return written;
}

Result<uint64_t> commands::WriteBulkAtomic::handle(TurnContext& context) {
  return run_stamped(context, [&](std::string_view stamp) {
    return write_edge_batch(context, edges, stamp, LinkWriter::kPlain);
  });
}

}  // namespace korvane
