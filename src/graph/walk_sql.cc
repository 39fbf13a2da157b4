// Walk SQL texts. The texts are laid out line by line as they run, so that EXPLAIN
// output and statement logs read the same as this file.
#include "graph/walk_sql.h"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "branch/lineage_log_sql.h"
#include "branch/lineage_sql.h"
#include "branch/typed_columns.h"
#include "graph/walk_sql_internal.h"
#include "sql/connection.h"
#include "sql/statement.h"
#include "util/enum_index.h"

namespace korvane::graph {
namespace {

// Whether the walk statements read the relation in place (branch/lineage_sql.h): at a
// recorded instant, unless the whole log's fold is asked for.
bool walk_in_place(const WalkShape& shape, LogFold fold) {
  return shape.recorded && fold == LogFold::reached;
}

// Invariant (8): a walk of several edge types reads them from this list, the outer loop
// of every read of the relation, one type per row: NOT MATERIALIZED keeps each such read
// a co-routine of the VALUES rows, so no statement builds a temporary table of them.
constexpr std::string_view kWalkTypes = "walk_types";

// Whether the walk follows several edge types, one row of walk_types at a time.
bool listed(const WalkShape& shape) {
  return shape.edge_types > 1;
}

// What the walk statements of `shape` read: the relation, and its one type at a time.
WalkRead walk_read(const WalkShape& shape, LogFold fold) {
  const WalkNumbers numbers = walk_numbers(shape);
  std::string type;
  if (listed(shape)) {
    type = "et.edge_type";
  } else if (shape.edge_types == 1) {
    type = placeholder(numbers.first_edge_type);
  }
  return {relation_for(shape, numbers.recorded, numbers.seq_bound, index_of(WalkParam::branch),
                       numbers.first_lineage, {}, walk_in_place(shape, fold),
                       shape.typed_indexes ? type : std::string()),
          type};
}

// "walk w", after the list of types when the walk follows several (CROSS keeps the list
// outside: each type seeks its own links of each walked node).
std::string walked(const WalkShape& shape) {
  if (!listed(shape)) return "walk w";
  return std::string(kWalkTypes) + " et CROSS JOIN walk w";
}

// "JOIN <relation> l ON ...": the relation's rows leaving the walked node w.node_id. In
// place, CROSS keeps the walk outside, so each walked node reads its own log range; under
// a list of types it keeps the list outside too.
std::string join_walked(const WalkShape& shape, const LineageRelation& relation, bool in_place) {
  if (!in_place) {
    return (listed(shape) ? "CROSS JOIN " : "JOIN ") + relation.relation + " l" +
           relation.index_hint + " ON l.source_id = w.node_id";
  }
  return "CROSS JOIN " + relation.relation + " l ON " + in_place_source_join("w.node_id");
}

std::string edge_filter(const WalkRead& read, std::string_view indent) {
  return edge_filter(read, indent, index_of(WalkParam::valid), index_of(WalkParam::min_weight));
}

// The step's bound on the walked rows, marked as passing almost none of them: the
// planner must see the frontier as far smaller than the relation it searches. Once the
// store has statistics (every close runs PRAGMA optimize) it otherwise takes the walk
// for a table of a million rows, and for any relation smaller than that it builds a
// Bloom filter over the relation's every row before the first seek: a walk from a leaf
// then reads all of links_current, and the filter costs the covering index its use
// (each edge reads the table row too).
// likelihood() changes only the plan, never the rows.
constexpr std::string_view kFrontierStep = "likelihood(w.depth < ?2, 1e-6)";
// The same mark where the walked rows are joined to the concepts or the log: a depth
// is never negative, so the test passes every row and only tells the planner that few
// come.
constexpr std::string_view kFewWalked = "likelihood(w.depth >= 0, 1e-6)";

// The CTEs of the list of types and of the relation, each followed by ",\n", then the
// walk.
std::string walk_cte_for(const WalkShape& shape, const WalkRead& read, bool in_place) {
  const WalkNumbers numbers = walk_numbers(shape);
  std::string text = "\nWITH RECURSIVE ";
  if (listed(shape)) {
    text.append(kWalkTypes).append("(edge_type) AS NOT MATERIALIZED (VALUES ");
    for (size_t i = 0; i < shape.edge_types; ++i) {
      if (i > 0) text.append(", ");
      text.append("(").append(placeholder(numbers.first_edge_type + static_cast<int>(i)));
      text.append(")");
    }
    text.append("),\n");
  }
  for (const std::string& cte : read.relation.ctes)
    text.append(cte).append(",\n");
  text.append(
      "walk(node_id, depth) AS (\n"
      "    SELECT ?1, 0\n"
      "    UNION\n"
      "    SELECT l.target_id, w.depth + 1\n"
      "    FROM ");
  text.append(walked(shape)).append("\n    ");
  text.append(join_walked(shape, read.relation, in_place));
  text.append(
      "\n"
      "    WHERE ");
  text.append(kFrontierStep);
  text.append(
      "\n"
      "      AND ");
  text.append(edge_filter(read, "      "));
  if (numbers.limit) text.append("\n    LIMIT ").append(placeholder(*numbers.limit));
  text.append("\n)");
  return text;
}

// The live ids among the walk's nodes: the concepts table, or, at a recorded instant,
// the newest logged row of each walked id at or before it that does not say retired.
// The logged form seeks the log once per walk row (the fold-partition index leads with
// table_name, entity_id), so its cost follows the walk, not the whole concept log.
std::string live_ids_sql(const WalkShape& shape) {
  if (!shape.recorded) {
    return "    SELECT DISTINCT w.node_id AS node_id\n"
           "    FROM walk w JOIN concepts c ON c.id = w.node_id\n"
           "    WHERE " +
           std::string(kFewWalked) + " AND c.retired = 0\n";
  }
  const WalkNumbers numbers = walk_numbers(shape);
  return "    SELECT DISTINCT w.node_id AS node_id\n"
         "    FROM walk w\n"
         "    CROSS JOIN transaction_log t ON t.seq_id = (\n"
         "        SELECT newest.seq_id FROM transaction_log newest\n"
         "        WHERE newest.table_name = 'concepts'\n"
         "          AND newest.entity_id = w.node_id\n"
         "          AND newest.seq_id <= " +
         placeholder(*numbers.seq_bound) +
         "\n"
         "          AND newest.recorded_at <= " +
         placeholder(*numbers.recorded) +
         "\n"
         "        ORDER BY newest.seq_id DESC LIMIT 1\n"
         "    )\n"
         "    WHERE " +
         std::string(kFewWalked) + " AND COALESCE(json_extract(t.payload, '$.retired'), 0) = 0\n";
}

}  // namespace

std::string placeholder(int number) {
  return "?" + std::to_string(number);
}

LineageRelation relation_for(const WalkShape& shape, std::optional<int> recorded,
                             std::optional<int> seq_bound, int branch, int first_lineage,
                             std::string_view source_relation, bool in_place,
                             std::string_view type) {
  // The relation only reads the count of the entries it is handed.
  const std::vector<AncestryEntry> placeholders(shape.kind == LineageKind::Branch ? shape.ancestry
                                                                                  : 0);
  return lineage_relation_sql(LineageSqlRequest{
      .kind = shape.kind,
      .ancestry = placeholders,
      .suffix = "",
      .recorded_param = recorded,
      .seq_bound_param = seq_bound,
      .key_params = std::nullopt,
      .key_relation = {},
      .source_relation = source_relation,
      .type = type,
      .in_place = in_place,
      .branch_param = branch,
      .first_lineage_param = first_lineage,
  });
}

std::string edge_filter(const WalkRead& read, std::string_view indent, int valid, int min_weight) {
  const std::string at = placeholder(valid);
  std::string text = "l.valid_from <= " + at + " AND " + at + " < l.valid_to\n";
  text.append(indent).append("AND l.weight >= ").append(placeholder(min_weight));
  text.append(read.relation.predicate);
  if (!read.type.empty()) text.append("\n").append(indent).append("AND l.edge_type = " + read.type);
  return text;
}

static_assert(index_of(WalkParam::branch) == index_of(WalkParam::min_weight) + 1);

LeadingNumbers leading_numbers(const WalkShape& shape, int branch_number) {
  LeadingNumbers numbers;
  int next = branch_number;
  if (shape.kind != LineageKind::Unforked) numbers.branch = next++;
  if (shape.recorded) {
    numbers.recorded = next++;
    numbers.seq_bound = next++;
  }
  numbers.first_edge_type = next;
  numbers.next = next + static_cast<int>(shape.edge_types);
  return numbers;
}

WalkNumbers walk_numbers(const WalkShape& shape) {
  const LeadingNumbers leading = leading_numbers(shape, index_of(WalkParam::branch));
  WalkNumbers numbers{.branch = leading.branch,
                      .recorded = leading.recorded,
                      .seq_bound = leading.seq_bound,
                      .first_edge_type = leading.first_edge_type};
  int next = leading.next;
  if (shape.limited) numbers.limit = next++;
  numbers.first_lineage = next;
  if (shape.limited) {
    numbers.depth_asked = next + kLineageValuesPerEntry * static_cast<int>(shape.ancestry);
  }
  return numbers;
}

std::string walk_cte(const WalkShape& shape, LogFold fold) {
  return walk_cte_for(shape, walk_read(shape, fold), walk_in_place(shape, fold));
}

std::string traverse_ids_sql(const WalkShape& shape, LogFold fold) {
  const WalkRead read = walk_read(shape, fold);
  const bool in_place = walk_in_place(shape, fold);
  std::string text = walk_cte_for(shape, read, in_place);
  if (!shape.limited) {
    text.append("\nSELECT node_id FROM (\n");
    text.append(live_ids_sql(shape));
    text.append(")\nORDER BY node_id");
    return text;
  }
  const WalkNumbers numbers = walk_numbers(shape);
  const std::string limit = placeholder(*numbers.limit);
  const std::string asked = placeholder(*numbers.depth_asked);
  // Invariant (6), CeilingVerdict's numbers. A walk without rows lost its start row to a
  // ceiling of 0. Below the ceiling only a walk cut short of the depth asked looks
  // further, and only at its last depth: no row lies deeper than ?2, and the range keeps
  // the planner from indexing the walk on its depth (it then takes the walk for large
  // and builds a Bloom filter over the relation).
  text.append(
      "\nSELECT r.n, r.verdict, w.node_id\n"
      "FROM (\n"
      "    SELECT c.n, CASE WHEN c.n < ");
  text.append(limit);
  text.append(" THEN CASE WHEN ?2 < ").append(asked);
  text.append(
      " AND EXISTS (\n"
      "        SELECT 1 FROM ");
  text.append(walked(shape)).append("\n        ");
  text.append(join_walked(shape, read.relation, in_place));
  text.append(
      "\n"
      "        WHERE likelihood(w.depth >= ?2, 1e-6)\n"
      "          AND ");
  text.append(edge_filter(read, "          "));
  text.append(
      "\n"
      "    ) THEN 2 ELSE 0 END\n"
      "    WHEN c.n = 0 THEN 1 ELSE EXISTS (\n"
      "        SELECT 1 FROM ");
  text.append(walked(shape)).append("\n        ");
  text.append(join_walked(shape, read.relation, in_place));
  text.append(
      "\n"
      "        WHERE likelihood(w.depth < ");
  text.append(asked).append(", 1e-6)\n          AND ");
  text.append(edge_filter(read, "          "));
  text.append(
      "\n"
      "          AND NOT EXISTS (\n"
      "              SELECT 1 FROM walk x WHERE x.node_id = l.target_id AND x.depth = w.depth + 1\n"
      "          )\n"
      "    ) END AS verdict\n"
      "    FROM (SELECT COUNT(*) AS n FROM walk) c\n"
      ") r\n"
      "LEFT JOIN (\n");
  text.append(live_ids_sql(shape));
  text.append(") w ON 1 = 1\nORDER BY w.node_id");
  return text;
}

std::string subgraph_edges_sql(const WalkShape& shape, LogFold fold) {
  const WalkRead read = walk_read(shape, fold);
  const bool in_place = walk_in_place(shape, fold);
  std::string text = walk_cte_for(shape, read, in_place);
  text.append(
      "\n"
      "-- Every edge leaving a walked node, the nodes at the depth bound included, so the\n"
      "-- frontier's edges land in the subgraph. A node walked at several depths joins\n"
      "-- once per depth; DISTINCT keeps one copy of each edge. CROSS keeps the walk outside:\n"
      "-- to spare the sort, the planner would otherwise read the relation in key order.\n"
      "SELECT DISTINCT l.source_id, l.target_id, l.edge_type, l.weight, l.valid_from, "
      "l.valid_to\n"
      "FROM ");
  text.append(walked(shape)).append("\n");
  if (in_place) {
    text.append(join_walked(shape, read.relation, in_place));
  } else {
    text.append("CROSS JOIN ").append(read.relation.relation).append(" l");
    text.append(read.relation.index_hint).append(" ON l.source_id = w.node_id");
  }
  text.append("\nWHERE ");
  text.append(edge_filter(read, "  "));
  // The whole key: the node-once load orders its edges alike, and no index's order has
  // to break the ties.
  text.append(
      "\nORDER BY l.source_id, l.target_id, l.edge_type, l.valid_from, l.valid_to, l.weight\n");
  return text;
}

std::string node_rows_sql(size_t count) {
  std::string text =
      "SELECT id, title, content, embedding_model, valid_from, valid_to, extra FROM concepts "
      "WHERE retired = 0 AND id IN (";
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) text.append(", ");
    text.append(placeholder(static_cast<int>(i) + 1));
  }
  text.append(")");
  return text;
}

int64_t sql_integer(uint64_t value) {
  constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  return static_cast<int64_t>(value > kMax ? kMax : value);
}

namespace {

// Whether both speed indexes a typed read seeks by are in the file.
Result<bool> speed_indexes_laid(const sql::Connection& conn) {
  auto laid = conn.schema_answer("typed walk indexes", [&]() -> Result<int64_t> {
    auto lease = conn.cached(
        "SELECT COUNT(*) FROM sqlite_schema WHERE type = 'index' AND (name = ?1 OR name = ?2)");
    if (!lease) return fail(std::move(lease.error()));
    Status bound = (*lease)->bind_text(1, kTypedWalkIndex);
    if (bound) bound = (*lease)->bind_text(2, kLinkTypeLogIndex);
    if (!bound) return fail(std::move(bound.error()));
    auto row = (*lease)->step();
    if (!row) return fail(std::move(row.error()));
    return branch_columns::integer(**lease, "typed walk indexes", 0);
  });
  if (!laid) return fail(std::move(laid.error()));
  return *laid == 2;
}

// The keys of the log's walk index by a loose scan: each step seeks the least key above
// the one before, so the statement costs a seek per key, whatever the log holds, and
// stops at ?1 keys. Each key comes with whether the typed read finds it again (a text
// its type-key expression gives back unchanged); a last row with a NULL key says some
// version has none, which no seek by key would find.
constexpr std::string_view kLoggedTypeKeys = R"sql(
WITH RECURSIVE keys(k) AS (
    SELECT MIN(json_extract(t.payload, '$.edge_type'))
    FROM transaction_log t INDEXED BY idx_txlog_link_walk
    WHERE t.table_name = 'links'
    UNION ALL
    SELECT (
        SELECT MIN(json_extract(a.payload, '$.edge_type'))
        FROM transaction_log a INDEXED BY idx_txlog_link_walk
        WHERE a.table_name = 'links' AND json_extract(a.payload, '$.edge_type') > keys.k
    )
    FROM keys WHERE keys.k IS NOT NULL
)
SELECT * FROM (
    SELECT k, typeof(k) = 'text' AND json_extract(json_quote(k), '$') IS k FROM keys
    WHERE k IS NOT NULL LIMIT ?1
)
UNION ALL
SELECT NULL, 0 WHERE EXISTS (
    SELECT 1 FROM transaction_log n INDEXED BY idx_txlog_link_walk
    WHERE n.table_name = 'links' AND json_extract(n.payload, '$.edge_type') IS NULL
))sql";

}  // namespace

Result<bool> typed_indexes_laid(const sql::Connection& conn,
                                std::span<const std::string> edge_types) {
  if (edge_types.empty()) return true;
  return speed_indexes_laid(conn);
}

Result<std::optional<std::vector<std::string>>> logged_type_keys(const sql::Connection& conn) {
  using Keys = std::optional<std::vector<std::string>>;
  auto laid = speed_indexes_laid(conn);
  if (!laid) return fail(std::move(laid.error()));
  if (!*laid) return Keys();
  auto lease = conn.cached(kLoggedTypeKeys);
  if (!lease) return fail(std::move(lease.error()));
  if (Status bound = (*lease)->bind_int64(1, int64_t{kMostLoggedTypeKeys} + 1); !bound) {
    return fail(std::move(bound.error()));
  }
  std::vector<std::string> keys;
  for (;;) {
    auto row = (*lease)->step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) break;
    auto found = branch_columns::integer(**lease, "logged type keys", 1);
    if (!found) return fail(std::move(found.error()));
    if (*found == 0 || keys.size() == kMostLoggedTypeKeys) return Keys();
    auto key = branch_columns::text(**lease, "logged type keys", 0);
    if (!key) return fail(std::move(key.error()));
    keys.push_back(std::move(*key));
  }
  return Keys(std::move(keys));
}

Result<uint64_t> walk_depth_cap(const sql::Connection& conn, uint64_t max_depth) {
  if (max_depth <= kShallowDepth) return max_depth;
  // Both reads find the rightmost entry of a b-tree: a few page reads, whatever the size.
  auto lease = conn.cached(
      "SELECT COALESCE((SELECT MAX(rowid) FROM links_current), 0) + "
      "COALESCE((SELECT MAX(seq_id) FROM transaction_log), 0)");
  if (!lease) return fail(std::move(lease.error()));
  auto row = (*lease)->step();
  if (!row) return fail(std::move(row.error()));
  auto rows = branch_columns::integer(**lease, "walk depth cap", 0);
  if (!rows) return fail(std::move(rows.error()));
  const uint64_t cap = *rows > 0 ? static_cast<uint64_t>(*rows) : 0;
  return std::min(max_depth, std::max(cap, kShallowDepth));
}

WalkShape walk_shape(LineageKind kind, const WalkValues& values) {
  return WalkShape{
      .kind = kind,
      .ancestry = kind == LineageKind::Branch ? values.ancestry.size() : 0,
      .recorded = values.recorded.has_value(),
      .edge_types = values.edge_types.size(),
      .limited = values.limit.has_value(),
      .typed_indexes = values.typed_indexes,
      .logged_types = values.logged_types,
  };
}

Status bind_walk(sql::Statement& stmt, LineageKind kind, const WalkValues& values) {
  const WalkNumbers numbers = walk_numbers(walk_shape(kind, values));
  Status bound = stmt.bind_text(index_of(WalkParam::start_node), values.start_node);
  if (bound) bound = stmt.bind_int64(index_of(WalkParam::max_depth), sql_integer(values.max_depth));
  if (bound) bound = stmt.bind_text(index_of(WalkParam::valid), values.valid);
  if (bound) bound = stmt.bind_double(index_of(WalkParam::min_weight), values.min_weight);
  if (bound) bound = bind_leading(stmt, numbers, values);
  if (bound && numbers.limit) bound = stmt.bind_int64(*numbers.limit, sql_integer(*values.limit));
  if (bound && kind == LineageKind::Branch) {
    bound = bind_lineage(stmt, values.ancestry, numbers.first_lineage);
  }
  return bound;
}

Status bind_depth_asked(sql::Statement& stmt, LineageKind kind, const WalkValues& values) {
  const WalkNumbers numbers = walk_numbers(walk_shape(kind, values));
  return stmt.bind_int64(*numbers.depth_asked, sql_integer(values.depth_asked));
}

}  // namespace korvane::graph
