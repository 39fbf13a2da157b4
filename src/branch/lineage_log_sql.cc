// The lineage relation at a recorded instant, read from the link log
// (lineage_log_sql.h). The CTE bodies are laid out line by line as they run, so that
// EXPLAIN output and statement logs read the same as this file.
#include "branch/lineage_log_sql.h"

#include "util/enum_index.h"

namespace korvane {
namespace {

std::string placeholder(int number) {
  return "?" + std::to_string(number);
}

// The key the log's type index holds for the type `type` (an expression): the engine's
// JSON reading of the type as the link-log trigger writes it (json_object quotes it as
// json_quote does).
std::string type_key(std::string_view type) {
  return "json_extract(json_quote(" + std::string(type) + "), '$')";
}

// The type key of log row `alias` as the log's type index holds it.
std::string logged_type(std::string_view alias) {
  return "json_extract(" + std::string(alias) + ".payload, '$.edge_type')";
}

// Every link entity of the log, one covering seek of the log's partition index each (a
// skip scan): the fold below then costs a few seeks per entity, not one visit per
// logged version. The last row is NULL, and matches no log row.
std::string link_entities_cte(std::string_view suffix) {
  std::string text;
  text.append("link_entities").append(suffix);
  text.append(
      "(entity_id) AS (\n"
      "    SELECT MIN(entity_id) FROM transaction_log WHERE table_name = 'links'\n"
      "    UNION ALL\n"
      "    SELECT (\n"
      "        SELECT MIN(above.entity_id) FROM transaction_log above\n"
      "        WHERE above.table_name = 'links' AND above.entity_id > e.entity_id\n"
      "    )\n"
      "    FROM link_entities");
  text.append(suffix);
  text.append(
      " e WHERE e.entity_id IS NOT NULL\n"
      ")");
  return text;
}

// The link entities of the log whose ids begin with one of the sources `sources` holds
// and a bar ('}' is the byte after '|'): one pass over each source's range of the log's
// partition index, covering, each entity once. A superset of the entities leaving those
// sources when ids hold bars. The pass steps over every version's index entry where a
// skip scan would seek once per entity, but a seek from SQL costs about what fifteen to
// twenty such steps do, and the fold's seek then fetches a table row, at about ten
// steps' cost, for each version recorded after the instant; only links of very many
// versions walked at a late instant would list sooner by skipping (bench/README.md has
// the figures). CROSS and the mark on the sources keep the batch of sources outside and
// seen as small: with statistics that show a log smaller than the batch (statistics may
// be far older than the log) the planner would otherwise build a Bloom filter over the
// whole log before its first seek, and give up the covering index for it.
std::string source_entities_cte(std::string_view suffix, std::string_view sources) {
  std::string text;
  text.append("link_entities").append(suffix);
  text.append(
      "(entity_id) AS (\n"
      "    SELECT DISTINCT t.entity_id FROM ");
  text.append(sources);
  text.append(
      " s\n"
      "    CROSS JOIN transaction_log t ON t.table_name = 'links'\n"
      "        AND t.entity_id >= s.node_id || '|' AND t.entity_id < s.node_id || '}'\n"
      "    WHERE likelihood(s.node_id IS NOT NULL, 1e-6)\n"
      ")");
  return text;
}

// source_entities_cte restricted to the request's type: each source's range of the log's
// type index, which lists each entity once.
std::string typed_source_entities_cte(std::string_view suffix, std::string_view sources,
                                      std::string_view type) {
  std::string text;
  text.append("link_entities").append(suffix).append("(entity_id) AS (\n");
  text.append("    SELECT t.entity_id FROM ").append(sources);
  text.append(" s\n    CROSS JOIN transaction_log t INDEXED BY ")
      .append(kLinkTypeLogIndex)
      .append("\n");
  text.append(
      "        ON t.table_name = 'links'\n"
      "        AND json_extract(t.payload, '$.edge_type') = ");
  text.append(type_key(type));
  text.append(
      "\n"
      "        AND t.entity_id >= s.node_id || '|' AND t.entity_id < s.node_id || '}'\n"
      "    WHERE likelihood(s.node_id IS NOT NULL, 1e-6)\n"
      ")");
  return text;
}

// The newest log row's seq_id of entity `entity` on branch `branch` recorded at or
// before the instant (and `cut`, when given: an entry's cutoff, NULL for none), as a
// subquery under alias `alias`: one seek of the log's partition index, which starts at
// the seq_id bound when there is one (links_at_tx_cte says why).
// With `type` (the type key of the row the entity comes from), the seek is one of the log's
// walk index, which holds the recorded instant: no log row is read.
std::string newest_at_instant(const LineageSqlRequest& request, std::string_view alias,
                              std::string_view entity, std::string_view branch,
                              std::string_view cut, std::string_view indent,
                              std::string_view type = {}) {
  const std::string a(alias);
  std::string text = "(\n";
  text.append(indent).append("    SELECT " + a + ".seq_id FROM transaction_log " + a);
  if (!type.empty()) text.append(" INDEXED BY ").append(kLinkTypeLogIndex);
  text.append("\n");
  text.append(indent).append("    WHERE " + a + ".table_name = 'links'\n");
  if (!type.empty()) {
    text.append(indent).append("      AND " + logged_type(a) + " = ").append(type).append("\n");
  }
  text.append(indent).append("      AND " + a + ".entity_id = ").append(entity).append("\n");
  text.append(indent).append("      AND " + a + ".branch_id = ").append(branch).append("\n");
  if (request.seq_bound_param) {
    text.append(indent).append("      AND " + a + ".seq_id <= ");
    text.append(placeholder(*request.seq_bound_param)).append("\n");
  }
  text.append(indent).append("      AND " + a + ".recorded_at <= ");
  text.append(placeholder(*request.recorded_param)).append("\n");
  if (!cut.empty()) {
    text.append(indent).append("      AND (").append(cut).append(" IS NULL OR ");
    text.append(a + ".recorded_at <= ").append(cut).append(")\n");
  }
  text.append(indent).append("    ORDER BY " + a + ".seq_id DESC LIMIT 1\n");
  text.append(indent).append(")");
  return text;
}

// A link column of log row `alias`'s payload, read as kPayloadColumns reads it.
std::string payload_member(std::string_view alias, std::string_view column) {
  std::string text = "korvane_json_member(";
  text.append(alias).append(".payload, '").append(column).append("')");
  if (column == "weight") return "CAST(" + text + " AS REAL)";
  return text;
}

// A link column of log row `alias`'s payload as the log's walk index holds it (the JSON
// reader's value) where that value is the exact one (kPayloadColumns): the payload spells
// no NUL, where the JSON reader would end a string, and a weight is a REAL (a true would
// read as 1). Otherwise the payload's member itself. Every writer of the link log writes
// the ids, the type and the instants as JSON strings (json_object of the links' text
// columns), so a member the reader would give otherwise (an object written out again, a
// true as 1) needs no test of its own. The walk index's columns take the place of every
// expression here, so a version whose values are exact is tested and returned without
// its log row.
std::string indexed_member(std::string_view alias, std::string_view column) {
  const std::string a(alias);
  const std::string value = "json_extract(" + a + ".payload, '$." + std::string(column) + "')";
  std::string plain = "instr(" + a + ".payload, '\\u0000') = 0";
  if (column == "weight") plain += " AND typeof(" + value + ") = 'real'";
  return "CASE WHEN " + plain + " THEN " + value + " ELSE " + payload_member(alias, column) +
         " END";
}

// The lineage entry's value `value` for the branch `branch` (an expression), NULL for a
// branch outside the lineage: a CASE over the bound values, so the relation read in place
// builds no temporary table of the lineage at each execution (a VALUES list read from
// two places is materialised).
std::string lineage_value(const LineageSqlRequest& request, std::string_view branch,
                          LineageValue value) {
  std::string text = "CASE " + std::string(branch);
  for (size_t i = 0; i < request.ancestry.size(); ++i) {
    const int first = request.first_lineage_param + kLineageValuesPerEntry * static_cast<int>(i);
    text.append(" WHEN ").append(placeholder(first + index_of(LineageValue::branch_id)));
    text.append(" THEN ").append(placeholder(first + index_of(value)));
  }
  return text + " END";
}
}  // namespace

std::string entities_cte(std::string_view suffix, const LineageSqlRequest& request) {
  if (request.source_relation.empty()) return link_entities_cte(suffix);
  if (!request.type.empty()) {
    return typed_source_entities_cte(suffix, request.source_relation, request.type);
  }
  return source_entities_cte(suffix, request.source_relation);
}

// The newest log row of every link entity on each branch `branches` names, recorded at
// or before the instant: one seek of the partition index per entity and branch, so the
// cost follows the entities and not the depth of their history. `branch` is what the
// log's branch_id must equal, `cut` an entry's cutoff (or empty). MATERIALIZED: the fold is
// computed once per statement.
// The index does not hold recorded_at, so a seek from an entity's newest row would
// fetch every row recorded after the instant to test it; the seq_id bound lets the
// seek start at the last row the instant can see, and drops only rows recorded after
// it, whatever order seq_id and recorded_at rise in.
std::string links_at_tx_cte(std::string_view suffix, const LineageSqlRequest& request,
                            std::string_view branches, std::string_view branch,
                            std::string_view cut) {
  std::string text;
  text.append("links_at_tx").append(suffix);
  text.append(
      "(source_id, target_id, edge_type, valid_from, valid_to, weight, branch_id) AS "
      "MATERIALIZED (\n");
  text.append(kPayloadColumns)
      .append(
          "\n"
          "           transaction_log.branch_id\n"
          "    FROM link_entities");
  text.append(suffix).append(" e");
  text.append(branches);
  text.append("\n    CROSS JOIN transaction_log ON transaction_log.seq_id = ");
  text.append(newest_at_instant(request, "newest", "e.entity_id", branch, cut, "    "));
  text.append("\n)");
  return text;
}

// The relation at the instant read in place: each logged version t of a link shows when
// it is its entity's newest row at the instant on its own branch, which is `branch` for
// Unforked and Trunk; for Branch, a lineage branch g at or before g's cutoff, and no
// nearer lineage branch's newest row of the entity at its own cutoff holds the same key
// (the fold keeps one row per key and the nearest branch, as visible_cte does). Nothing
// is materialised and every test is a seek from t alone, so the relation joined on
// in_place_source_join reads the reached sources' log ranges and nothing else, and one
// scanned whole comes in entity order (the partition index's) and stops where its
// reader stops. The nearer branches are found by reading the entity's own index
// entries, which follow the branches that hold it rather than the lineage's length; the
// lineage's entries are looked up by CASE over their bound values (lineage_value), so
// no execution builds a table of them. Under a type every read is one of the log's walk
// index, whose entries carry the recorded instant and the link's members: a version is
// found, tested and returned without its log row unless a member must come from the
// payload itself (indexed_member).
// INDEXED BY keeps t on the partition index (the walk index under a type) whatever the
// statistics say: a scan of the log in rowid order would read every table's rows and
// hand a reader that stops early the entities in the order they were first written
// rather than in key order.
std::string links_in_place_cte(std::string_view suffix, const LineageSqlRequest& request,
                               std::string_view branch) {
  const bool lineage = request.kind == LineageKind::Branch;
  const bool typed = !request.type.empty();
  std::string text = "links_at_tx" + std::string(suffix);
  text.append(
      "(entity_id, source_id, target_id, edge_type, valid_from, valid_to, weight, branch_id");
  text.append(typed ? ", type_key" : "");
  text.append(
      ") AS NOT MATERIALIZED (\n"
      "    SELECT t.entity_id,\n");
  // Under a type, the members come from the log's walk index where they are exact, so a
  // version is tested and returned without its log row.
  const auto member = typed ? indexed_member : payload_member;
  for (std::string_view column :
       {"source_id", "target_id", "edge_type", "valid_from", "valid_to", "weight"}) {
    text.append("           ").append(member("t", column)).append(",\n");
  }
  // With a type, the log's walk index instead, its key a column: the reader's equality on
  // it (in_place_type_predicate, from a placeholder or from its outer loop over several
  // types) reaches the index once the relation is flattened into the reader, so a
  // source's range of each type is read and links of other types never are. The type is
  // never a list: a list on the index's first column followed by the range on entity_id
  // is the shape the engine answers wrongly under some statistics, and a list is built
  // into a temporary b-tree at each execution.
  text.append("           t.branch_id");
  text.append(typed ? ",\n           json_extract(t.payload, '$.edge_type')" : "");
  text.append("\n    FROM transaction_log t INDEXED BY ");
  text.append(typed ? kLinkTypeLogIndex : "idx_txlog_fold_partition").append("\n");
  text.append("    WHERE t.table_name = 'links'\n");
  const std::string t_dist = lineage_value(request, "t.branch_id", LineageValue::dist);
  const std::string t_cutoff = lineage_value(request, "t.branch_id", LineageValue::cutoff);
  if (lineage) {
    text.append("      AND ").append(t_dist).append(" IS NOT NULL\n");
  } else {
    text.append("      AND t.branch_id = ").append(branch).append("\n");
  }
  if (request.seq_bound_param) {
    // Implied by the test below, and read from the index entry: a version recorded after
    // the instant is passed over without its seek.
    text.append("      AND t.seq_id <= ")
        .append(placeholder(*request.seq_bound_param))
        .append("\n");
  }
  if (typed) {
    // Read from the index entry, as the seq_id bound is: a version recorded after the
    // instant is passed over without its seek.
    text.append("      AND t.recorded_at <= ")
        .append(placeholder(*request.recorded_param))
        .append("\n");
  }
  text.append("      AND t.seq_id = ");
  text.append(newest_at_instant(request, "newest", "t.entity_id", lineage ? "t.branch_id" : branch,
                                lineage ? t_cutoff : "", "      ",
                                typed ? logged_type("t") : std::string()));
  if (lineage) {
    text.append("\n      AND (").append(t_dist).append(" = 0 OR NOT EXISTS (\n");
    text.append("          SELECT 1 FROM transaction_log x");
    if (typed) text.append(" INDEXED BY ").append(kLinkTypeLogIndex);
    text.append(
        "\n"
        "          WHERE x.table_name = 'links'\n");
    if (typed) text.append("            AND " + logged_type("x") + " = " + logged_type("t") + "\n");
    text.append("            AND x.entity_id = t.entity_id\n            AND ");
    text.append(lineage_value(request, "x.branch_id", LineageValue::dist));
    text.append(" < ").append(t_dist).append("\n            AND x.seq_id = ");
    text.append(newest_at_instant(request, "nearer", "x.entity_id", "x.branch_id",
                                  lineage_value(request, "x.branch_id", LineageValue::cutoff),
                                  "            ", typed ? logged_type("x") : std::string()));
    for (std::string_view column : {"source_id", "target_id", "edge_type", "valid_from"}) {
      text.append("\n            AND ").append(member("x", column));
      text.append(" IS ").append(member("t", column));
    }
    text.append("\n      ))");
  }
  text.append("\n)");
  return text;
}
std::string in_place_source_join(std::string_view source) {
  const std::string s(source);
  return "l.entity_id >= " + s + " || '|' AND l.entity_id < " + s +
         " || '}' AND l.source_id = " + s;
}

std::string in_place_type_predicate(std::string_view type) {
  return " AND l.type_key = " + type_key(type);
}

}  // namespace korvane
