// Lineage-aware SQL texts. The CTE bodies are laid out line by line as they run, so
// that EXPLAIN output and statement logs read the same as this file.
#include "branch/lineage_sql.h"

#include <cstdint>
#include <utility>

#include "branch/lineage_head_sql.h"
#include "branch/lineage_log_sql.h"
#include "branch/typed_columns.h"
#include "sql/connection.h"
#include "sql/statement_cache.h"
#include "util/enum_index.h"

namespace korvane {
namespace {

std::string param(int number) {
  return "?" + std::to_string(number);
}

// "{alias}.source_id = ?k1 AND {alias}.target_id = ?k2 AND {alias}.edge_type = ?k3".
std::string key_condition(std::string_view alias, const std::array<int, 3>& keys) {
  std::string text;
  text.append(alias).append(".source_id = ").append(param(keys[0]));
  text.append(" AND ").append(alias).append(".target_id = ").append(param(keys[1]));
  text.append(" AND ").append(alias).append(".edge_type = ").append(param(keys[2]));
  return text;
}

// Where churned and links_cut read the lineage's current rows: only the rows at the keys
// of `key_relation` (source_id, target_id, edge_type, valid_from), each found through
// the table's key. Only the diff reads these two relations, over its diverging keys.
std::string current_rows_from(std::string_view suffix, std::string_view key_relation) {
  std::string text;
  text.append("    FROM ").append(key_relation).append(" k\n    CROSS JOIN lineage").append(suffix);
  text.append(
      " g\n"
      "    JOIN links_current lc ON lc.source_id = k.source_id AND lc.target_id = k.target_id\n"
      "                         AND lc.edge_type = k.edge_type AND lc.valid_from = k.valid_from\n"
      "                         AND lc.branch_id = g.branch_id\n");
  return text;
}

// The edge keys whose current row on an ancestor was recorded after that ancestor's
// cutoff: their state at the cutoff has to come from the log.
std::string churned_cte(std::string_view suffix, std::string_view key_relation) {
  std::string text;
  text.append("churned").append(suffix);
  text.append(
      "(entity_id, branch_id, cutoff) AS (\n"
      "    SELECT lc.source_id || '|' || lc.target_id || '|' || lc.edge_type || '|' || "
      "lc.valid_from,\n"
      "           lc.branch_id, g.cutoff\n");
  text.append(current_rows_from(suffix, key_relation));
  text.append(
      "    WHERE g.cutoff IS NOT NULL AND lc.recorded_at > g.cutoff\n"
      ")");
  return text;
}

// Each lineage branch's current rows recorded no later than its cutoff, plus the
// newest log row at the cutoff of every churned key.
std::string links_cut_cte(std::string_view suffix, std::string_view key_relation) {
  std::string text;
  text.append("links_cut").append(suffix);
  text.append(
      "(source_id, target_id, edge_type, valid_from, valid_to, weight, branch_id) AS (\n"
      "    SELECT lc.source_id, lc.target_id, lc.edge_type, lc.valid_from, lc.valid_to,\n"
      "           lc.weight, lc.branch_id\n");
  text.append(current_rows_from(suffix, key_relation));
  text.append(
      "    WHERE g.cutoff IS NULL OR lc.recorded_at <= g.cutoff\n"
      "    UNION ALL\n");
  text.append(kPayloadColumns);
  text.append(
      "\n"
      "           transaction_log.branch_id\n"
      "    FROM churned");
  text.append(suffix);
  text.append(
      " k\n"
      "    -- CROSS fixes the join order: churned (the keys a cutoff hides) drives, and each\n"
      "    -- key finds its newest log row at the cutoff with one seek of the log's partition\n"
      "    -- index. Joined on the log's entity columns instead, the log could become the\n"
      "    -- outer loop, or the planner could first build a Bloom filter over the whole\n"
      "    -- log: either costs O(log rows) per execution.\n"
      "    CROSS JOIN transaction_log ON transaction_log.seq_id = (\n"
      "        SELECT newest.seq_id FROM transaction_log newest\n"
      "        WHERE newest.table_name = 'links'\n"
      "          AND newest.entity_id = k.entity_id\n"
      "          AND newest.branch_id = k.branch_id\n"
      "          AND newest.recorded_at <= k.cutoff\n"
      "        ORDER BY newest.seq_id DESC LIMIT 1\n"
      "    )\n"
      ")");
  return text;
}

// The relation of one edge key (key_params), which the write path reads for every row it
// asserts or retires. Every table is the outer loop of its own query block: the key's
// rows are sought in links_current first, then matched to the few lineage entries, and
// each churned row's state at its cutoff is one correlated seek of the log's partition
// index. Joined as a later loop of a block instead, links_current or the log gets a
// Bloom filter once the store has statistics (sampled or not), and building one reads
// the whole table, so a write would cost what the lineage holds instead of what one key
// holds.
// "FROM links_current lc CROSS JOIN lineage g ... WHERE <the key>": the key's rows first,
// then their lineage entries; the caller's conditions follow with " AND ".
std::string keyed_rows_from(std::string_view suffix, const std::array<int, 3>& keys) {
  std::string text = "    FROM links_current lc\n    CROSS JOIN lineage";
  text.append(suffix);
  text.append(" g ON g.branch_id = lc.branch_id\n    WHERE ");
  text.append(key_condition("lc", keys));
  return text;
}

// churned: each lineage ancestor's current row of the key recorded after its cutoff,
// with the payload of the ancestor's newest logged version at the cutoff (NULL when it
// held none then). MATERIALIZED keeps that seek to one per row: the payload is read by
// seven column expressions.
std::string keyed_churned_cte(std::string_view suffix, const std::array<int, 3>& keys) {
  std::string text;
  text.append("churned").append(suffix);
  text.append(
      "(payload, branch_id) AS MATERIALIZED (\n"
      "    SELECT (\n"
      "               SELECT newest.payload FROM transaction_log newest\n"
      "               WHERE newest.table_name = 'links'\n"
      "                 AND newest.entity_id = lc.source_id || '|' || lc.target_id || '|' ||\n"
      "                                        lc.edge_type || '|' || lc.valid_from\n"
      "                 AND newest.branch_id = lc.branch_id\n"
      "                 AND newest.recorded_at <= g.cutoff\n"
      "               ORDER BY newest.seq_id DESC LIMIT 1\n"
      "           ),\n"
      "           lc.branch_id\n");
  text.append(keyed_rows_from(suffix, keys));
  text.append(
      " AND g.cutoff IS NOT NULL AND lc.recorded_at > g.cutoff\n"
      ")");
  return text;
}

// The key's rows each lineage branch holds as they stood at its cutoff: its current rows
// recorded no later than the cutoff, and the logged state of each churned row (none when
// the branch held no version of it then).
std::string keyed_links_cut_cte(std::string_view suffix, const std::array<int, 3>& keys) {
  std::string text;
  text.append("links_cut").append(suffix);
  text.append(
      "(source_id, target_id, edge_type, valid_from, valid_to, weight, properties, "
      "branch_id) AS (\n"
      "    SELECT lc.source_id, lc.target_id, lc.edge_type, lc.valid_from, lc.valid_to,\n"
      "           lc.weight, lc.properties, lc.branch_id\n");
  text.append(keyed_rows_from(suffix, keys));
  text.append(
      " AND (g.cutoff IS NULL OR lc.recorded_at <= g.cutoff)\n"
      "    UNION ALL\n");
  text.append(kPayloadColumns);
  text.append(
      "\n"
      "           json_extract(payload, '$.properties'),\n"
      "           branch_id\n"
      "    FROM churned");
  text.append(suffix);
  text.append(
      "\n"
      "    WHERE payload IS NOT NULL\n"
      ")");
  return text;
}

// For each edge key and valid_from, the row of the nearest lineage branch.
std::string visible_cte(std::string_view suffix, std::string_view base, bool with_properties) {
  const std::string_view prop_column = with_properties ? ", properties" : "";
  const std::string_view l_columns =
      with_properties ? "l.properties, l.branch_id," : "l.branch_id,";

  std::string text;
  text.append("visible").append(suffix);
  text.append("(source_id, target_id, edge_type, valid_from, valid_to, weight");
  text.append(prop_column);
  text.append(
      ", branch_id) AS (\n"
      "    SELECT source_id, target_id, edge_type, valid_from, valid_to, weight");
  text.append(prop_column);
  text.append(
      ", branch_id FROM (\n"
      "        SELECT l.source_id, l.target_id, l.edge_type, l.valid_from, l.valid_to, "
      "l.weight,\n"
      "               ");
  text.append(l_columns);
  text.append(
      "\n"
      "               ROW_NUMBER() OVER (\n"
      "                   PARTITION BY l.source_id, l.target_id, l.edge_type, l.valid_from\n"
      "                   ORDER BY g.dist\n"
      "               ) AS rn\n"
      "        FROM ");
  text.append(base);
  text.append(
      " l\n"
      "        JOIN lineage");
  text.append(suffix);
  text.append(
      " g ON g.branch_id = l.branch_id\n"
      "    ) WHERE rn = 1\n"
      ")");
  return text;
}

// " INDEXED BY <kTypedWalkIndex>": a read of one type's links of a source at the head.
std::string typed_index_hint() {
  return " INDEXED BY " + std::string(kTypedWalkIndex);
}

std::string join_ctes(const std::vector<std::string>& ctes) {
  std::string text;
  for (size_t i = 0; i < ctes.size(); ++i) {
    if (i > 0) text.append(",\n");
    text.append(ctes[i]);
  }
  return text;
}

}  // namespace

std::vector<sql::Value> lineage_params(std::span<const AncestryEntry> ancestry) {
  std::vector<sql::Value> values;
  values.reserve(ancestry.size() * kLineageValuesPerEntry);
  for (const AncestryEntry& entry : ancestry) {  // in LineageValue order
    values.emplace_back(entry.branch_id);
    values.emplace_back(static_cast<int64_t>(entry.dist));
    if (entry.cutoff) {
      values.emplace_back(*entry.cutoff);
    } else {
      values.emplace_back(sql::Null{});
    }
  }
  return values;
}

Status bind_lineage(sql::Statement& stmt, std::span<const AncestryEntry> ancestry, int first) {
  for (const AncestryEntry& entry : ancestry) {
    auto at = [first](LineageValue value) { return first + index_of(value); };
    Status bound = stmt.bind_text(at(LineageValue::branch_id), entry.branch_id);
    if (bound) bound = stmt.bind_int64(at(LineageValue::dist), static_cast<int64_t>(entry.dist));
    if (bound) {
      bound = entry.cutoff ? stmt.bind_text(at(LineageValue::cutoff), *entry.cutoff)
                           : stmt.bind_null(at(LineageValue::cutoff));
    }
    if (!bound) return bound;
    first += kLineageValuesPerEntry;
  }
  return {};
}

std::string lineage_values_cte(size_t entries, int first_param, std::string_view suffix) {
  std::string text;
  text.append("lineage").append(suffix).append("(branch_id, dist, cutoff) AS (VALUES ");
  for (size_t i = 0; i < entries; ++i) {
    const int first = first_param + kLineageValuesPerEntry * static_cast<int>(i);
    if (i > 0) text.append(", ");
    text.append("(").append(param(first + index_of(LineageValue::branch_id)));
    text.append(", ").append(param(first + index_of(LineageValue::dist)));
    text.append(", ").append(param(first + index_of(LineageValue::cutoff))).append(")");
  }
  text.append(")");
  return text;
}

LineageRelation lineage_relation_sql(const LineageSqlRequest& request) {
  const std::string_view suffix = request.suffix;
  LineageRelation out;
  switch (request.kind) {
    case LineageKind::Unforked:
      if (request.recorded_param && request.in_place) {
        out.ctes.push_back(
            links_in_place_cte(suffix, request, "(SELECT g.branch_id FROM branches g)"));
        out.relation = "links_at_tx" + std::string(suffix);
        if (!request.type.empty()) out.predicate = in_place_type_predicate(request.type);
      } else if (request.recorded_param) {
        // The ledger holds one branch and every log row names a branch row (a foreign
        // key), so each entity has one partition, on that branch.
        out.ctes.push_back(entities_cte(suffix, request));
        out.ctes.push_back(
            links_at_tx_cte(suffix, request, "\n    CROSS JOIN branches g", "g.branch_id", ""));
        out.relation = "links_at_tx" + std::string(suffix);
      } else {
        out.relation = "links_current";
        if (request.key_params) out.predicate = " AND " + key_condition("l", *request.key_params);
        if (!request.type.empty()) out.index_hint = typed_index_hint();
      }
      break;
    case LineageKind::Trunk:
      if (request.recorded_param && request.in_place) {
        out.ctes.push_back(links_in_place_cte(suffix, request, param(request.branch_param)));
        out.relation = "links_at_tx" + std::string(suffix);
        if (!request.type.empty()) out.predicate = in_place_type_predicate(request.type);
      } else if (request.recorded_param) {
        out.ctes.push_back(entities_cte(suffix, request));
        out.ctes.push_back(links_at_tx_cte(suffix, request, "", param(request.branch_param), ""));
        out.relation = "links_at_tx" + std::string(suffix);
      } else {
        out.relation = "links_current";
        // The unary plus keeps branch_id out of the planner's index choice: the key
        // columns lead the better index.
        out.predicate = " AND +l.branch_id = " + param(request.branch_param);
        if (request.key_params) out.predicate += " AND " + key_condition("l", *request.key_params);
        if (!request.type.empty()) out.index_hint = typed_index_hint();
      }
      break;
    case LineageKind::Branch: {
      out.ctes.push_back(
          lineage_values_cte(request.ancestry.size(), request.first_lineage_param, suffix));
      std::string base;
      if (request.recorded_param && request.in_place) {
        out.ctes.push_back(links_in_place_cte(suffix, request, ""));
        out.relation = "links_at_tx" + std::string(suffix);
        if (!request.type.empty()) out.predicate = in_place_type_predicate(request.type);
        break;
      }
      if (request.recorded_param) {
        const std::string lineage = "\n    CROSS JOIN lineage" + std::string(suffix) + " g";
        const std::string_view cut = "g.cutoff";
        out.ctes.push_back(entities_cte(suffix, request));
        out.ctes.push_back(links_at_tx_cte(suffix, request, lineage, "g.branch_id", cut));
        base = "links_at_tx" + std::string(suffix);
      } else if (request.key_params) {
        out.ctes.push_back(keyed_churned_cte(suffix, *request.key_params));
        out.ctes.push_back(keyed_links_cut_cte(suffix, *request.key_params));
        base = "links_cut" + std::string(suffix);
      } else if (request.key_relation.empty()) {
        // The farthest entry's name: every lineage ends at its root.
        const std::string root =
            param(request.first_lineage_param +
                  kLineageValuesPerEntry * static_cast<int>(request.ancestry.size() - 1) +
                  index_of(LineageValue::branch_id));
        HeadRead read = HeadRead::joined;
        if (request.reads_all && request.reads_few) {
          read = HeadRead::first;
        } else if (request.reads_all) {
          read = HeadRead::all;
          out.ctes.push_back(near_rows_cte(suffix, root));
        } else if (!request.source_relation.empty()) {
          read = HeadRead::sources;
          out.ctes.push_back(near_sources_cte(suffix, request.source_relation, root, request.type));
        }
        const std::string seq_bound =
            request.seq_bound_param ? param(*request.seq_bound_param) : std::string();
        out.ctes.push_back(head_visible_cte(suffix, read, root, seq_bound, !request.type.empty()));
        out.relation = "visible" + std::string(suffix);
        break;
      } else {
        out.ctes.push_back(churned_cte(suffix, request.key_relation));
        out.ctes.push_back(links_cut_cte(suffix, request.key_relation));
        base = "links_cut" + std::string(suffix);
      }
      out.ctes.push_back(visible_cte(suffix, base, request.key_params.has_value()));
      out.relation = "visible" + std::string(suffix);
      break;
    }
  }
  return out;
}

std::string with_prefix(const LineageRelation& relation) {
  if (relation.ctes.empty()) return {};
  return "WITH RECURSIVE " + join_ctes(relation.ctes) + "\n";
}

namespace {

// The keys at which the views of lineages a and b can differ: every key held by a
// branch of one ancestry that the other lacks, and every key a shared ancestor changed
// after the earlier of its two cutoffs (a cutoff absent on one side is the other's).
// At any other key both views take the same row: only shared ancestors hold it, each
// in the same state at both cutoffs, and the shared ancestors form the same chain, in
// the same order, at the end of both ancestries, so the nearest holder is the same.
// CROSS keeps the two lineages outside the scan of a shared ancestor's rows, so that
// scan seeks past the earlier cutoff instead of reading every row the two share.
constexpr std::string_view kDivergingKeysCte =
    "diverging(source_id, target_id, edge_type, valid_from) AS (\n"
    "    SELECT lc.source_id, lc.target_id, lc.edge_type, lc.valid_from\n"
    "    FROM lineage_a g\n"
    "    JOIN links_current lc ON lc.branch_id = g.branch_id\n"
    "    WHERE g.branch_id NOT IN (SELECT branch_id FROM lineage_b)\n"
    "    UNION\n"
    "    SELECT lc.source_id, lc.target_id, lc.edge_type, lc.valid_from\n"
    "    FROM lineage_b g\n"
    "    JOIN links_current lc ON lc.branch_id = g.branch_id\n"
    "    WHERE g.branch_id NOT IN (SELECT branch_id FROM lineage_a)\n"
    "    UNION\n"
    "    SELECT lc.source_id, lc.target_id, lc.edge_type, lc.valid_from\n"
    "    FROM lineage_a g\n"
    "    CROSS JOIN lineage_b h\n"
    "    CROSS JOIN links_current lc ON lc.branch_id = g.branch_id\n"
    "                         AND lc.recorded_at > MIN(COALESCE(g.cutoff, h.cutoff),\n"
    "                                                  COALESCE(h.cutoff, g.cutoff))\n"
    "    WHERE h.branch_id = g.branch_id AND g.cutoff IS NOT h.cutoff\n"
    ")";

}  // namespace

std::string diff_sql(std::span<const AncestryEntry> a, std::span<const AncestryEntry> b) {
  // Both relations read only the diverging keys: the diff then costs what the two
  // lineages changed since they parted, not what they share.
  const LineageRelation rel_a = lineage_relation_sql(LineageSqlRequest{
      .kind = LineageKind::Branch,
      .ancestry = a,
      .suffix = "_a",
      .recorded_param = std::nullopt,
      .key_params = std::nullopt,
      .key_relation = "diverging",
      .branch_param = index_of(DiffParam::a_branch),
      .first_lineage_param = index_of(DiffParam::a_lineage),
  });
  const LineageRelation rel_b = lineage_relation_sql(LineageSqlRequest{
      .kind = LineageKind::Branch,
      .ancestry = b,
      .suffix = "_b",
      .recorded_param = std::nullopt,
      .key_params = std::nullopt,
      .key_relation = "diverging",
      .branch_param = index_of(DiffParam::b_branch),
      .first_lineage_param =
          index_of(DiffParam::a_lineage) + kLineageValuesPerEntry * static_cast<int>(a.size()),
  });
  // The lineage CTEs come first (each relation's first), then the keys, which read
  // both, then the rest of each relation.
  std::vector<std::string> ctes = {rel_a.ctes.front(), rel_b.ctes.front(),
                                   std::string(kDivergingKeysCte)};
  ctes.insert(ctes.end(), rel_a.ctes.begin() + 1, rel_a.ctes.end());
  ctes.insert(ctes.end(), rel_b.ctes.begin() + 1, rel_b.ctes.end());
  std::string text = "WITH RECURSIVE ";
  text.append(join_ctes(ctes));
  text.append(
      "\n"
      "SELECT a.source_id, a.target_id, a.edge_type, a.valid_from, a.valid_to, a.weight, "
      "a.branch_id FROM ");
  text.append(rel_a.relation).append(" a LEFT JOIN ").append(rel_b.relation);
  text.append(
      " b ON b.source_id  = a.source_id AND b.target_id  = a.target_id AND b.edge_type  = "
      "a.edge_type AND b.valid_from = a.valid_from WHERE b.source_id IS NULL OR b.valid_to <> "
      "a.valid_to OR b.weight   <> a.weight ORDER BY a.source_id, a.target_id, a.edge_type, "
      "a.valid_from");
  return text;
}

Result<std::vector<Divergence>> diff_rows(const sql::Connection& conn, std::string_view a_branch,
                                          std::string_view b_branch,
                                          std::span<const AncestryEntry> a,
                                          std::span<const AncestryEntry> b) {
  auto lease = conn.cached(diff_sql(a, b));
  if (!lease) return fail(std::move(lease.error()));
  sql::Statement& stmt = **lease;
  Status bound = stmt.bind_text(index_of(DiffParam::a_branch), a_branch);
  if (bound) bound = stmt.bind_text(index_of(DiffParam::b_branch), b_branch);
  if (bound) bound = bind_lineage(stmt, a, index_of(DiffParam::a_lineage));
  if (bound) {
    bound = bind_lineage(
        stmt, b,
        index_of(DiffParam::a_lineage) + kLineageValuesPerEntry * static_cast<int>(a.size()));
  }
  if (!bound) return fail(std::move(bound.error()));

  constexpr std::string_view kName = "lineage diff";
  auto text = [&](DiffColumn column) {
    return branch_columns::text(stmt, kName, index_of(column));
  };
  std::vector<Divergence> rows;
  for (;;) {
    auto has_row = stmt.step();
    if (!has_row) return fail(std::move(has_row.error()));
    if (!*has_row) break;
    Divergence row;
    using enum DiffColumn;
    for (auto [column, field] : {std::pair{source_id, &row.source_id},
                                 {target_id, &row.target_id},
                                 {edge_type, &row.edge_type},
                                 {valid_from, &row.valid_from},
                                 {valid_to, &row.valid_to},
                                 {branch_id, &row.branch_id}}) {
      auto value = text(column);
      if (!value) return fail(std::move(value.error()));
      *field = std::move(*value);
    }
    auto w = branch_columns::number(stmt, kName, index_of(weight));
    if (!w) return fail(std::move(w.error()));
    row.weight = *w;
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace korvane
