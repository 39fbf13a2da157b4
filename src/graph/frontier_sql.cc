// The node-once walk's statements (frontier_sql.h). The texts are laid out line by line
// as they run, so that EXPLAIN output and statement logs read the same as this file.
#include "graph/frontier_sql.h"

#include <algorithm>
#include <cassert>

#include "branch/lineage_log_sql.h"
#include "branch/lineage_sql.h"
#include "graph/walk_sql_internal.h"
#include "sql/statement.h"
#include "util/enum_index.h"

namespace korvane::graph {
namespace {

// The frontier statement's batch of nodes, and the liveness statement's batch of ids,
// marked as passing almost none of them, as walk_sql.cc marks the walked rows: the test
// passes every node but NULL, which joins nothing. For a batch larger than the relation
// as the statistics last saw it, the planner would build a Bloom filter over the relation
// first, or scan the relation instead of seeking each node's edges.
constexpr std::string_view kFewFrontier = "likelihood(f.node_id IS NOT NULL, 1e-6)";

// The bars in the link id `id`, counted over its bytes (a NUL ends length's count of a
// text): three split it one way into source, target, type and instant (LoggedTypes).
std::string id_bars(std::string_view id) {
  const std::string e(id);
  return "(length(CAST(" + e + " AS BLOB)) - length(CAST(replace(" + e + ", '|', '') AS BLOB)))";
}

// What the frontier statement reads: the walk's relation, keyed by the frontier's nodes
// unless it is read in place, and at most one edge type, bound (invariant 8 of
// walk_sql.h).
WalkRead frontier_read(const WalkShape& shape, bool in_place) {
  const FrontierNumbers numbers = frontier_numbers(shape);
  const std::string type =
      shape.edge_types > 0 ? placeholder(numbers.first_edge_type) : std::string();
  const bool barred = shape.logged_types == LoggedTypes::barred;
  WalkRead read{
      relation_for(shape, numbers.recorded, numbers.seq_bound, index_of(FrontierParam::branch),
                   numbers.first_lineage, in_place ? "" : "frontier", in_place,
                   shape.typed_indexes && !barred ? type : std::string()),
      type};
  // A bound key is one of the walk index, which the relation's own predicate tests; the
  // payload's type is not compared with it.
  if (shape.logged_types != LoggedTypes::as_asked) read.type.clear();
  if (shape.logged_types == LoggedTypes::keyed || shape.logged_types == LoggedTypes::keyed_barred) {
    read.relation.predicate.append(" AND ").append(id_bars("l.entity_id")).append(" = 3");
  } else if (barred && in_place) {
    read.relation.predicate.append(" AND ").append(id_bars("l.entity_id")).append(" > 3");
  }
  return read;
}

// The frontier statement's edge filter, over the frontier's numbers.
std::string frontier_filter(const WalkRead& read) {
  return edge_filter(read, "  ", index_of(FrontierParam::valid),
                     index_of(FrontierParam::min_weight));
}

// "(?first), (?first+1), ...": one VALUES row per slot.
std::string value_rows(int first, size_t slots) {
  std::string text;
  for (size_t i = 0; i < slots; ++i) {
    if (i > 0) text.append(", ");
    text.append("(").append(placeholder(first + static_cast<int>(i))).append(")");
  }
  return text;
}

// Binds `ids` from `first` on, and NULL to the rest of `slots` (a NULL matches nothing).
Status bind_slots(sql::Statement& stmt, int first, std::span<const std::string_view> ids,
                  size_t slots) {
  Status bound;
  for (size_t i = 0; bound && i < slots; ++i) {
    const int at = first + static_cast<int>(i);
    bound = i < ids.size() ? stmt.bind_text(at, ids[i]) : stmt.bind_null(at);
  }
  return bound;
}

static_assert(index_of(FrontierParam::branch) == index_of(FrontierParam::min_weight) + 1);

// The frontier statement of one node at a recorded instant on a branch, or on any
// lineage under an edge type: the lineage relation read in place (branch/lineage_sql.h),
// keyed by the node, as the recursive walk reads it at each step. Each logged version in
// the node's log range (its range of the log's walk index, under an edge type) is tested
// by seeks from that row alone, so nothing is folded or materialised per execution: the
// batch form's fold of the frontier's ranges built temporary b-trees whose fixed cost was
// most of a small walk's. Under an edge type each version is tested and returned from the
// walk index's entries, without its log row.
std::string frontier_edges_in_place_sql(const WalkShape& shape) {
  const FrontierNumbers numbers = frontier_numbers(shape);
  const WalkRead read = frontier_read(shape, true);
  std::string text = "\n" + with_prefix(read.relation);
  text.append(
      "SELECT l.source_id, l.target_id, l.edge_type, l.weight, l.valid_from, l.valid_to\n"
      "FROM ");
  text.append(read.relation.relation).append(" l\nWHERE ");
  text.append(in_place_source_join(placeholder(numbers.first_node))).append("\n  AND ");
  text.append(frontier_filter(read));
  return text;
}

// The frontier statement of one node at a recorded instant on a ledger read without
// ancestry (Unforked, Trunk): the fold of the node's log range, read in place. With one
// node the range scan comes in index order, so DISTINCT compares each entity with the
// one before it, and the fold's rows are tested as they come: no statement of this shape
// builds a temporary b-tree, which the engine gives a page cache of its own per
// execution (a fixed cost larger than a small batch's whole read, and larger still when
// the allocator hands that memory back to the kernel between executions). An entity of
// another source whose id begins with this one's and a bar is dropped by its source. Under
// an edge type the in-place form reads instead (frontier_edges_in_place_sql).
std::string frontier_edges_one_sql(const WalkShape& shape) {
  const FrontierNumbers numbers = frontier_numbers(shape);
  if (shape.logged_types == LoggedTypes::keyed_barred) {
    // One statement for both parts: a run of it costs a node about what a seek does.
    WalkShape keyed = shape;
    keyed.logged_types = LoggedTypes::keyed;
    WalkShape barred = shape;
    barred.logged_types = LoggedTypes::barred;
    return frontier_edges_one_sql(keyed) + "\nUNION ALL\nSELECT * FROM (" +
           frontier_edges_one_sql(barred) + "\n)";
  }
  if (shape.kind == LineageKind::Branch ||
      (shape.edge_types > 0 && shape.typed_indexes && shape.logged_types != LoggedTypes::barred)) {
    return frontier_edges_in_place_sql(shape);
  }
  const std::string node = placeholder(numbers.first_node);
  const std::string branch = shape.kind == LineageKind::Trunk
                                 ? placeholder(*numbers.branch)
                                 : std::string("(SELECT g.branch_id FROM branches g)");
  std::string text =
      "\nSELECT l.source_id, l.target_id, l.edge_type, l.weight, l.valid_from, l.valid_to\n"
      "FROM (\n"
      "    SELECT korvane_json_member(v.payload, 'source_id') AS source_id,\n"
      "           korvane_json_member(v.payload, 'target_id') AS target_id,\n"
      "           korvane_json_member(v.payload, 'edge_type') AS edge_type,\n"
      "           korvane_json_member(v.payload, 'valid_from') AS valid_from,\n"
      "           korvane_json_member(v.payload, 'valid_to') AS valid_to,\n"
      "           CAST(korvane_json_member(v.payload, 'weight') AS REAL) AS weight\n"
      "    FROM (\n";
  text.append(
      "        SELECT DISTINCT t.entity_id AS entity_id FROM transaction_log t\n"
      "        WHERE t.table_name = 'links'\n"
      "          AND t.entity_id >= ");
  text.append(node).append(" || '|' AND t.entity_id < ").append(node).append(" || '}'\n");
  if (shape.logged_types == LoggedTypes::barred) {
    text.append("          AND ").append(id_bars("t.entity_id")).append(" > 3\n");
  }
  text.append(
      "    ) e\n"
      "    CROSS JOIN transaction_log v ON v.seq_id = (\n"
      "        SELECT newest.seq_id FROM transaction_log newest\n"
      "        WHERE newest.table_name = 'links'\n"
      "          AND newest.entity_id = e.entity_id\n"
      "          AND newest.branch_id = ");
  text.append(branch);
  text.append("\n          AND newest.seq_id <= ").append(placeholder(*numbers.seq_bound));
  text.append("\n          AND newest.recorded_at <= ").append(placeholder(*numbers.recorded));
  text.append(
      "\n"
      "        ORDER BY newest.seq_id DESC LIMIT 1\n"
      "    )\n"
      ") l\n"
      "WHERE l.source_id = ");
  text.append(node).append("\n  AND ");
  text.append(frontier_filter(frontier_read(shape, false)));
  return text;
}

}  // namespace

bool reads_in_place(const WalkShape& shape) {
  return shape.recorded;
}

size_t batch_slots(size_t count, size_t largest) {
  // Each empty slot still costs a bind and a row of the VALUES list, as much as a small
  // walk's seek: up to 64 slots the counts double, so at most half are empty.
  constexpr size_t kDoublingSlots = 64;
  size_t slots = 1;
  while (slots < count && slots < largest)
    slots *= slots < kDoublingSlots ? 2 : 8;
  return std::min(slots, largest);
}

FrontierNumbers frontier_numbers(const WalkShape& shape) {
  const LeadingNumbers leading = leading_numbers(shape, index_of(FrontierParam::branch));
  FrontierNumbers numbers{.branch = leading.branch,
                          .recorded = leading.recorded,
                          .seq_bound = leading.seq_bound,
                          .first_edge_type = leading.first_edge_type};
  int next = leading.next;
  numbers.first_lineage = next;
  if (shape.kind == LineageKind::Branch) {
    next += kLineageValuesPerEntry * static_cast<int>(shape.ancestry);
  }
  numbers.first_node = next;
  return numbers;
}

std::string frontier_edges_sql(const WalkShape& shape, size_t slots) {
  assert(shape.edge_types <= 1);  // invariant (8)
  if (slots == 1 && reads_in_place(shape)) {
    return frontier_edges_one_sql(shape);
  }
  const FrontierNumbers numbers = frontier_numbers(shape);
  const WalkRead read = frontier_read(shape, false);
  const LineageRelation& relation = read.relation;
  std::string text = "\nWITH RECURSIVE frontier(node_id) AS (VALUES ";
  text.append(value_rows(numbers.first_node, slots)).append(")");
  for (const std::string& cte : relation.ctes)
    text.append(",\n").append(cte);
  text.append(
      "\nSELECT l.source_id, l.target_id, l.edge_type, l.weight, l.valid_from, l.valid_to\n");
  if (shape.recorded) {
    // The relation is the fold of the frontier's own log ranges, materialised once: its
    // rows are tested against the frontier's nodes through the IN list's index. A join
    // would scan the whole fold once per frontier node (it has no index).
    text.append("FROM ").append(relation.relation);
    text.append(" l\nWHERE l.source_id IN (SELECT node_id FROM frontier)\n  AND ");
  } else if (shape.kind == LineageKind::Branch) {
    // A branch's view at its head reads the frontier's rows itself (source_relation).
    text.append("FROM ").append(relation.relation).append(" l\nWHERE ");
  } else {
    // CROSS keeps the frontier outside: each of its nodes seeks its own edges.
    text.append("FROM frontier f\nCROSS JOIN ");
    text.append(relation.relation).append(" l").append(relation.index_hint);
    text.append(" ON l.source_id = f.node_id\nWHERE ");
    text.append(kFewFrontier).append("\n  AND ");
  }
  text.append(frontier_filter(read));
  return text;
}

std::string frontier_key(const WalkShape& shape, size_t slots) {
  // WalkShape::limited is not read by the frontier statement.
  return "frontier " + std::to_string(index_of(shape.kind)) + " " + std::to_string(shape.ancestry) +
         (shape.recorded ? " recorded " : " now ") + std::to_string(shape.edge_types) +
         (shape.typed_indexes ? " typed " : " untyped ") +
         std::to_string(index_of(shape.logged_types)) + " " + std::to_string(slots);
}

Status bind_frontier_batch(sql::Statement& stmt, LineageKind kind, const WalkValues& values,
                           std::span<const std::string_view> nodes, size_t slots) {
  const WalkShape shape = walk_shape(kind, values);
  const FrontierNumbers numbers = frontier_numbers(shape);
  Status bound;
  if (shape.edge_types > 0) bound = stmt.bind_text(numbers.first_edge_type, values.edge_types[0]);
  if (bound) bound = bind_slots(stmt, numbers.first_node, nodes, slots);
  return bound;
}

Status bind_frontier(sql::Statement& stmt, LineageKind kind, const WalkValues& values,
                     std::span<const std::string_view> nodes, size_t slots) {
  const WalkShape shape = walk_shape(kind, values);
  const FrontierNumbers numbers = frontier_numbers(shape);
  Status bound = stmt.bind_text(index_of(FrontierParam::valid), values.valid);
  if (bound) bound = stmt.bind_double(index_of(FrontierParam::min_weight), values.min_weight);
  if (bound) bound = bind_leading(stmt, numbers, values);
  if (bound && kind == LineageKind::Branch) {
    bound = bind_lineage(stmt, values.ancestry, numbers.first_lineage);
  }
  if (bound) bound = bind_slots(stmt, numbers.first_node, nodes, slots);
  return bound;
}

std::string live_concepts_key(bool recorded, size_t slots) {
  return (recorded ? "live recorded " : "live now ") + std::to_string(slots);
}

std::string live_concepts_sql(size_t slots) {
  // A VALUES list read in order, not an IN list: IN first copies every slot, the NULLs
  // of a short batch included, into a sorted temporary index, which cost more than the
  // seeks themselves. The ids come bound in order, so the seeks still land in order.
  std::string text = "\nWITH ids(node_id) AS (VALUES ";
  text.append(value_rows(1, slots));
  text.append(
      ")\n"
      "SELECT c.id FROM ids f\n"
      "CROSS JOIN concepts c ON c.id = f.node_id\n"
      "WHERE ");
  text.append(kFewFrontier).append(" AND c.retired = 0");
  return text;
}

std::string live_concepts_recorded_sql(size_t slots) {
  std::string text = "\nWITH ids(node_id) AS (VALUES ";
  text.append(value_rows(index_of(LiveRecordedParam::seq_bound) + 1, slots));
  // The newest row is read in a subquery of each id, not joined back to the log by its
  // seq_id: such a join lets the planner build a Bloom filter over the whole log first.
  text.append(
      ")\n"
      "SELECT ids.node_id FROM ids\n"
      "WHERE EXISTS (\n"
      "    SELECT 1 FROM (\n"
      "        SELECT newest.payload FROM transaction_log newest\n"
      "        WHERE newest.table_name = 'concepts'\n"
      "          AND newest.entity_id = ids.node_id\n"
      "          AND newest.seq_id <= ?2\n"
      "          AND newest.recorded_at <= ?1\n"
      "        ORDER BY newest.seq_id DESC LIMIT 1\n"
      "    ) t WHERE COALESCE(json_extract(t.payload, '$.retired'), 0) = 0\n"
      ")");
  return text;
}

Status bind_live_concepts(sql::Statement& stmt, std::optional<std::string_view> recorded,
                          std::optional<int64_t> seq_bound, std::span<const std::string_view> ids,
                          size_t slots) {
  if (!recorded) return bind_slots(stmt, 1, ids, slots);
  Status bound = stmt.bind_text(index_of(LiveRecordedParam::recorded), *recorded);
  if (bound) {
    bound = seq_bound ? stmt.bind_int64(index_of(LiveRecordedParam::seq_bound), *seq_bound)
                      : stmt.bind_null(index_of(LiveRecordedParam::seq_bound));
  }
  if (bound) bound = bind_slots(stmt, index_of(LiveRecordedParam::seq_bound) + 1, ids, slots);
  return bound;
}

}  // namespace korvane::graph
