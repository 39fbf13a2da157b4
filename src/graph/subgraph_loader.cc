#include "graph/subgraph_loader.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <unordered_set>
#include <utility>
#include <vector>

#include "branch/lineage.h"
#include "branch/typed_columns.h"
#include "graph/frontier_walk.h"
#include "graph/logged_concept.h"
#include "graph/traversals.h"
#include "graph/walk_sql.h"
#include "records.h"
#include "sql/connection.h"
#include "sql/statement.h"
#include "temporal/concept_read_sql.h"
#include "temporal/concept_reads.h"
#include "temporal/reconstruct.h"
#include "util/enum_index.h"
#include "util/json_tape.h"
#include "util/optional_view.h"

namespace korvane::graph {
namespace {

constexpr std::string_view kEdgeStatement = "subgraph edges";
constexpr std::string_view kNodeStatement = "subgraph nodes";

uint64_t saturating_add(uint64_t a, uint64_t b) {
  return b > std::numeric_limits<uint64_t>::max() - a ? std::numeric_limits<uint64_t>::max()
                                                      : a + b;
}

// The running estimate of invariant (2) and its budget.
class Budget {
 public:
  explicit Budget(uint64_t budget) : budget_(budget) {}

  // Adds `cost`; SubgraphTooLarge once the sum passes the budget.
  Status charge(uint64_t cost) {
    estimate_ = saturating_add(estimate_, cost);
    if (estimate_ > budget_) return fail(errors::SubgraphTooLarge{estimate_, budget_});
    return {};
  }
  uint64_t& estimate() { return estimate_; }
  uint64_t budget() const { return budget_; }

 private:
  uint64_t estimate_ = 0;
  const uint64_t budget_;
};

// A text column of the current row as a view (valid until the next step).
Result<std::string_view> text_view(const sql::Statement& stmt, std::string_view statement,
                                   int column) {
  if (stmt.column_type(column) != sql::ColumnType::Text) {
    return fail(branch_columns::type_error(stmt, statement, column, "text"));
  }
  return stmt.column_text(column);
}

// Steps 5 and 6: the projection's rows into the subgraph.
Status read_edges(sql::Statement& stmt, Subgraph& subgraph, Budget& budget) {
  using enum SubgraphEdgeColumn;
  for (;;) {
    auto row = stmt.step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) return {};
    auto source = text_view(stmt, kEdgeStatement, index_of(source_id));
    if (!source) return fail(std::move(source.error()));
    auto target = text_view(stmt, kEdgeStatement, index_of(target_id));
    if (!target) return fail(std::move(target.error()));
    // A NULL weight (a log payload without one) is no number: refused like NaN.
    double value = std::numeric_limits<double>::quiet_NaN();
    if (!stmt.column_is_null(index_of(weight))) {
      auto number = branch_columns::number(stmt, kEdgeStatement, index_of(weight));
      if (!number) return fail(std::move(number.error()));
      value = *number;
    }
    if (!(value >= 0.0)) {
      return fail(errors::NegativeEdgeWeight{std::string(*source), std::string(*target), value});
    }
    auto type = text_view(stmt, kEdgeStatement, index_of(edge_type));
    if (!type) return fail(std::move(type.error()));
    auto from = text_view(stmt, kEdgeStatement, index_of(valid_from));
    if (!from) return fail(std::move(from.error()));
    auto to = text_view(stmt, kEdgeStatement, index_of(valid_to));
    if (!to) return fail(std::move(to.error()));
    if (Status charged =
            budget.charge(subgraph.add_edge(*source, *target, *type, value, *from, *to));
        !charged) {
      return charged;
    }
  }
}

// A column of the frontier statement's row as text, as read_edges reads it.
Result<std::string_view> edge_text(const sql::Statement& stmt, SubgraphEdgeColumn column) {
  return text_view(stmt, kEdgeStatement, index_of(column));
}

// The edges of a node-once walk, held by string number in walk order while the walk
// runs, then handed to the subgraph in the projection's order (invariant 5).
class WalkedEdges {
 public:
  explicit WalkedEdges(uint64_t budget) : charges_(budget) {}

  // One row of the frontier statement. A row already read for this batch (a logged
  // relation may repeat one) is dropped, as the projection's DISTINCT drops it; every
  // other row is charged as the subgraph would charge it, and SubgraphTooLarge ends the
  // walk once the charges pass the budget.
  Status take(const sql::Statement& stmt) {
    using enum SubgraphEdgeColumn;
    Row row{};
    uint32_t* const fields[kTextColumns] = {&row.source, &row.target, &row.edge_type,
                                            &row.valid_from, &row.valid_to};
    for (size_t i = 0; i < kTextColumns; ++i) {
      auto text = edge_text(stmt, kTextColumnOrder[i]);
      if (!text) return fail(std::move(text.error()));
      // A batch's rows come by source, and most share their type and instants: the
      // previous row's text is tried before the table (it was interned then, cost 0).
      uint32_t& last = last_[i];
      if (last != Subgraph::kNoNumber && strings_.string_at(last) == *text) {
        *fields[i] = last;
        continue;
      }
      const Subgraph::Interned interned = strings_.intern(*text);
      *fields[i] = last = interned.number;
      charges_.estimate() = saturating_add(charges_.estimate(), interned.cost);
    }
    // A NULL weight (a log payload without one) is no number: refused like NaN.
    row.weight = std::numeric_limits<double>::quiet_NaN();
    if (!stmt.column_is_null(index_of(weight))) {
      auto number = branch_columns::number(stmt, kEdgeStatement, index_of(weight));
      if (!number) return fail(std::move(number.error()));
      row.weight = *number;
    }
    if (!first_in_batch(row)) return {};
    rows_.push_back(row);
    return charges_.charge(Subgraph::kEdgeCost);
  }

  // A batch's rows are the edges of its nodes, and no other batch has rows of those.
  Status end_batch() {
    for (const size_t slot : used_)
      slots_[slot] = kEmptySlot;
    used_.clear();
    batch_begin_ = rows_.size();
    return {};
  }

  // The edges in the projection's order (source, target, edge type, valid_from,
  // valid_to, weight) into `subgraph`, refusing a weight that is not at least 0 at the first such
  // edge in that order, and charging `budget` as read_edges does: each edge 48 plus the
  // strings it interns first, in that order. Returns the edges by the subgraph's
  // numbers, for Subgraph::add_edges_and_prune once the nodes are hydrated.
  Result<std::vector<Subgraph::NumberedEdge>> replay(Subgraph& subgraph, Budget& budget) {
    const size_t strings = strings_.string_count();
    by_text_.resize(strings);
    for (uint32_t i = 0; i < strings; ++i)
      by_text_[i] = i;
    std::sort(by_text_.begin(), by_text_.end(), [&](uint32_t a, uint32_t b) {
      return strings_.string_at(a) < strings_.string_at(b);
    });
    std::vector<uint32_t> rank(strings);
    for (uint32_t i = 0; i < strings; ++i)
      rank[by_text_[i]] = i;

    // By source first (a counting sort: a source's rows are its out list), then each
    // source's rows by the rest of the key. Positions are sorted, not the rows: no copy.
    std::vector<size_t> bucket(strings + 1, 0);
    for (size_t at = 0; at < rows_.size(); ++at)
      ++bucket[rank[rows_[at].source] + 1];
    for (size_t i = 0; i < strings; ++i)
      bucket[i + 1] += bucket[i];
    std::vector<size_t> order(rows_.size());
    for (size_t at = 0; at < rows_.size(); ++at)
      order[bucket[rank[rows_[at].source]]++] = at;
    bucket = {};
    auto before = [&](size_t x, size_t y) {
      const Row& a = rows_[x];
      const Row& b = rows_[y];
      const auto key = [&](const Row& r) {
        return std::tuple{rank[r.target], rank[r.edge_type], rank[r.valid_from], rank[r.valid_to]};
      };
      if (key(a) != key(b)) return key(a) < key(b);
      return weight_before(a.weight, b.weight);
    };
    for (size_t begin = 0; begin < order.size();) {
      const uint32_t source = rows_[order[begin]].source;
      size_t end = begin + 1;
      while (end < order.size() && rows_[order[end]].source == source)
        ++end;
      std::sort(order.begin() + static_cast<std::ptrdiff_t>(begin),
                order.begin() + static_cast<std::ptrdiff_t>(end), before);
      begin = end;
    }

    // The subgraph's numbers in order of first interning, as add_edge would hand them out.
    std::vector<uint32_t> number(strings, Subgraph::kNoNumber);
    endpoint_.assign(strings, false);
    std::vector<Subgraph::NumberedEdge> edges;
    edges.reserve(order.size());
    for (const size_t at : order) {
      const Row& row = rows_[at];
      if (!(row.weight >= 0.0)) {
        return fail(errors::NegativeEdgeWeight{strings_.string_at(row.source),
                                               strings_.string_at(row.target), row.weight});
      }
      uint64_t cost = Subgraph::kEdgeCost;
      for (const uint32_t text :
           {row.source, row.target, row.edge_type, row.valid_from, row.valid_to}) {
        if (number[text] != Subgraph::kNoNumber) continue;
        const Subgraph::Interned interned = subgraph.intern(strings_.string_at(text));
        number[text] = interned.number;
        cost += interned.cost;
      }
      if (Status charged = budget.charge(cost); !charged) return fail(std::move(charged.error()));
      endpoint_[row.source] = true;
      endpoint_[row.target] = true;
      edges.push_back({number[row.source],
                       {row.weight, number[row.target], number[row.edge_type],
                        number[row.valid_from], number[row.valid_to]}});
    }
    rows_.clear();
    return edges;
  }

  // After replay: the nodes to hydrate (invariant 3), the edges' ends and `start` in
  // ascending byte order, each once, as node_list gives them.
  std::vector<std::string> node_ids(std::string_view start) const {
    std::vector<std::string> ids;
    for (const uint32_t text : by_text_) {
      if (endpoint_[text]) ids.push_back(strings_.string_at(text));
    }
    const auto at = std::lower_bound(ids.begin(), ids.end(), start);
    if (at == ids.end() || *at != start) ids.emplace(at, start);
    return ids;
  }

 private:
  static constexpr size_t kTextColumns = 5;
  static constexpr SubgraphEdgeColumn kTextColumnOrder[kTextColumns] = {
      SubgraphEdgeColumn::source_id, SubgraphEdgeColumn::target_id, SubgraphEdgeColumn::edge_type,
      SubgraphEdgeColumn::valid_from, SubgraphEdgeColumn::valid_to};
  static constexpr size_t kEmptySlot = std::numeric_limits<size_t>::max();

  struct Row {
    uint32_t source, target, edge_type, valid_from, valid_to;
    double weight;
    friend bool operator==(const Row& a, const Row& b) {
      // NaN stands for NULL, and the projection's DISTINCT holds two NULLs the same.
      const bool same_weight =
          a.weight == b.weight || (std::isnan(a.weight) && std::isnan(b.weight));
      return same_weight && std::tie(a.source, a.target, a.edge_type, a.valid_from, a.valid_to) ==
                                std::tie(b.source, b.target, b.edge_type, b.valid_from, b.valid_to);
    }
  };
  // The weight stays out: rows equal under == (0 and -0, any two NaNs) hash alike.
  static uint64_t hash_of(const Row& row) {
    uint64_t h = row.source;
    for (uint32_t part : {row.target, row.edge_type, row.valid_from, row.valid_to})
      h = h * 0x9E3779B97F4A7C15ULL + part;
    h ^= h >> 32;
    h *= 0x9E3779B97F4A7C15ULL;
    return h ^ (h >> 29);
  }

  // SQL's order of REAL values, a NULL (NaN here) first.
  static bool weight_before(double a, double b) {
    if (std::isnan(a)) return !std::isnan(b);
    return !std::isnan(b) && a < b;
  }

  // Whether no row of the current batch equals `row`; notes it as the next row when so.
  bool first_in_batch(const Row& row) {
    if ((rows_.size() - batch_begin_ + 1) * 2 > slots_.size()) grow_slots();
    const size_t mask = slots_.size() - 1;
    for (size_t i = hash_of(row) & mask;; i = (i + 1) & mask) {
      if (slots_[i] == kEmptySlot) {
        slots_[i] = rows_.size();
        used_.push_back(i);
        return true;
      }
      if (rows_[slots_[i]] == row) return false;
    }
  }

  void grow_slots() {
    slots_.assign(std::max<size_t>(64, slots_.size() * 2), kEmptySlot);
    used_.clear();
    const size_t mask = slots_.size() - 1;
    for (size_t at = batch_begin_; at < rows_.size(); ++at) {
      size_t i = hash_of(rows_[at]) & mask;
      while (slots_[i] != kEmptySlot)
        i = (i + 1) & mask;
      slots_[i] = at;
      used_.push_back(i);
    }
  }

  // Rows in blocks of a fixed size: a million rows grow no block past what the allocator
  // hands out from its heap, and none is copied as they come.
  class RowLog {
   public:
    size_t size() const { return size_; }
    const Row& operator[](size_t at) const { return blocks_[at / kBlock][at % kBlock]; }
    void push_back(const Row& row) {
      if (size_ % kBlock == 0) blocks_.emplace_back().reserve(kBlock);
      blocks_.back().push_back(row);
      ++size_;
    }
    void clear() {
      blocks_ = {};
      size_ = 0;
    }

   private:
    static constexpr size_t kBlock = 32768;
    std::vector<std::vector<Row>> blocks_;
    size_t size_ = 0;
  };

  Budget charges_;    // what the edges read so far cost the subgraph
  Subgraph strings_;  // only its string table: each text's first sight
  RowLog rows_;       // walk order, each once
  uint32_t last_[kTextColumns] = {Subgraph::kNoNumber, Subgraph::kNoNumber, Subgraph::kNoNumber,
                                  Subgraph::kNoNumber, Subgraph::kNoNumber};
  // The current batch's rows (rows_ from batch_begin_ on) by hash, open addressing: a
  // position in rows_ or kEmptySlot; used_ lists the slots to empty at the batch's end.
  std::vector<size_t> slots_;
  std::vector<size_t> used_;
  size_t batch_begin_ = 0;
  // After replay: the strings by text, and which are an edge's end.
  std::vector<uint32_t> by_text_;
  std::vector<bool> endpoint_;
};

// Step 7 (invariant 3).
std::vector<std::string> node_list(const Subgraph& subgraph, std::string_view start) {
  std::vector<std::string_view> ids = subgraph.out_adjacency_ids();
  const std::vector<std::string_view> targets = subgraph.in_adjacency_ids();
  ids.insert(ids.end(), targets.begin(), targets.end());
  ids.push_back(start);
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return {ids.begin(), ids.end()};
}

// The live rows of `ids`, 400 ids per statement.
Status hydrate_live(const sql::Connection& conn, std::span<const std::string> ids,
                    const TraversalBuilder& request, Subgraph& subgraph, Budget& budget) {
  using enum NodeRowColumn;
  for (size_t start = 0; start < ids.size(); start += temporal::kConceptBatch) {
    const auto batch = ids.subspan(start, std::min(temporal::kConceptBatch, ids.size() - start));
    auto lease = conn.cached(node_rows_sql(batch.size()));
    if (!lease) return fail(std::move(lease.error()));
    sql::Statement& stmt = **lease;
    for (size_t i = 0; i < batch.size(); ++i) {
      if (Status bound = stmt.bind_text(static_cast<int>(i) + 1, batch[i]); !bound) return bound;
    }
    for (;;) {
      auto row = stmt.step();
      if (!row) return fail(std::move(row.error()));
      if (!*row) break;
      auto node_id = branch_columns::text(stmt, kNodeStatement, index_of(id));
      if (!node_id) return fail(std::move(node_id.error()));
      NodeData node;
      for (auto [column, field] : {std::pair{title, &node.title},
                                   {valid_from, &node.valid_from},
                                   {valid_to, &node.valid_to}}) {
        auto value = branch_columns::text(stmt, kNodeStatement, index_of(column));
        if (!value) return fail(std::move(value.error()));
        *field = std::move(*value);
      }
      for (auto [column, field, wanted] : {std::tuple{content, &node.content, request.content},
                                           std::tuple{embedding_model, &node.embedding_model, true},
                                           std::tuple{extra, &node.extra, request.extra}}) {
        if (!wanted) continue;
        auto value = branch_columns::optional_text(stmt, kNodeStatement, index_of(column));
        if (!value) return fail(std::move(value.error()));
        *field = std::move(*value);
      }
      if (Status charged =
              budget.charge(subgraph.insert_node(std::move(*node_id), std::move(node)));
          !charged) {
        return charged;
      }
    }
  }
  return {};
}

// The logged payloads of `ids` at the recorded instant that are visible at `valid`.
Status hydrate_logged(const sql::Connection& conn, std::span<const std::string> ids,
                      const TraversalBuilder& request, std::string_view valid, Subgraph& subgraph,
                      Budget& budget) {
  return graph::visit_logged_concepts(
      conn, ids, *request.as_of_recorded, valid,
      [&](const std::string& node_id, LoggedConceptFields&& fields) -> Status {
        NodeData node{
            .title = std::move(fields.title),
            .valid_from = std::move(fields.valid_from),
            .valid_to = std::move(fields.valid_to),
            .content = std::nullopt,
            .embedding_model = std::move(fields.embedding_model),
            .extra = std::nullopt,
        };
        if (request.content) node.content = std::move(fields.content);
        if (request.extra) node.extra = std::move(fields.extra);
        return budget.charge(subgraph.insert_node(node_id, std::move(node)));
      });
}

}  // namespace

Result<Subgraph> load_subgraph(const sql::Connection& conn, const TraversalBuilder& request,
                               std::string_view now, uint64_t byte_budget) {
  Subgraph subgraph;
  Budget budget(byte_budget);
  const std::string_view branch = request.branch ? std::string_view(*request.branch) : kMainBranch;
  auto lineage = resolve_lineage(conn, branch);
  if (!lineage) return fail(std::move(lineage.error()));
  if (request.as_of_recorded) {
    auto reachable = temporal::recorded_instant_reachable(conn, *request.as_of_recorded);
    if (!reachable) return fail(std::move(reachable.error()));
    if (!*reachable) return fail(errors::RecordedInstantUnreachable{*request.as_of_recorded});
  }

  auto seq_bound = walk_seq_bound(conn, view_of(request.as_of_recorded), request.limit.has_value());
  if (!seq_bound) return fail(std::move(seq_bound.error()));
  auto depth =
      request.limit ? walk_depth_cap(conn, request.max_depth) : Result<uint64_t>(request.max_depth);
  if (!depth) return fail(std::move(depth.error()));
  auto indexed = typed_indexes_laid(conn, request.edge_types);
  if (!indexed) return fail(std::move(indexed.error()));
  WalkValues values = walk_values(request, now, *lineage, *seq_bound);
  values.max_depth = *depth;
  values.typed_indexes = *indexed;
  std::vector<std::string> ids;
  // The node-once walk's edges, handed to the subgraph once its nodes are hydrated.
  std::optional<std::vector<Subgraph::NumberedEdge>> walked;
  if (!request.limit) {
    // Invariant (5): the node-once walk, charged as it reads.
    WalkedEdges edges(byte_budget);
    auto visited = walk_nodes_once(
        conn, lineage->kind, values, true,
        [&](const sql::Statement& stmt) { return edges.take(stmt); },
        [&] { return edges.end_batch(); });
    if (!visited) return fail(std::move(visited.error()));
    auto replayed = edges.replay(subgraph, budget);
    if (!replayed) return fail(std::move(replayed.error()));
    walked = std::move(*replayed);
    ids = edges.node_ids(request.start_node);
  } else {
    auto lease = conn.cached(subgraph_edges_sql(walk_shape(lineage->kind, values)));
    if (!lease) return fail(std::move(lease.error()));
    if (Status bound = bind_walk(**lease, lineage->kind, values); !bound) {
      return fail(std::move(bound.error()));
    }
    if (Status read = read_edges(**lease, subgraph, budget); !read) {
      return fail(std::move(read.error()));
    }
    ids = node_list(subgraph, request.start_node);
  }

  Status hydrated;
  if (!request.as_of_recorded) {
    hydrated = hydrate_live(conn, ids, request, subgraph, budget);
  } else {
    auto mode = resolve_attribute_mode(request);
    if (!mode) return fail(std::move(mode.error()));
    switch (*mode) {
      case AttributeMode::Current:
        hydrated = hydrate_live(conn, ids, request, subgraph, budget);
        break;
      case AttributeMode::Omit:
        hydrated = subgraph.insert_bare_nodes(ids, budget.estimate(), budget.budget());
        break;
      case AttributeMode::AtTime:
        hydrated = hydrate_logged(conn, ids, request, values.valid, subgraph, budget);
        break;
    }
  }
  if (!hydrated) return fail(std::move(hydrated.error()));
  if (walked) {
    subgraph.add_edges_and_prune(*walked);
  } else {
    subgraph.prune_to_hydrated();
  }
  return subgraph;
}

}  // namespace korvane::graph
