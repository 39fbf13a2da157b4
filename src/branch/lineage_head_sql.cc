// The head-read relations of a branch (lineage_head_sql.h). The CTE bodies are laid out
// line by line as they run, so that EXPLAIN output and statement logs read the same as
// this file.
#include "branch/lineage_head_sql.h"

namespace korvane {
namespace {

// The newest log row's `column` of the key `alias` names (a links_current row) on that
// row's branch, recorded at or before `cutoff`: one seek of the log's partition index,
// which starts at `seq_bound` when one is given (head_visible_cte).
std::string logged_at_cutoff(std::string_view alias, std::string_view cutoff,
                             std::string_view column, std::string_view indent,
                             std::string_view seq_bound) {
  // An owned copy, because the + concatenations below need a std::string operand.
  const std::string a(alias);
  std::string text;
  text.append("(\n").append(indent).append("    SELECT newest.").append(column);
  text.append(" FROM transaction_log newest\n").append(indent);
  text.append("    WHERE newest.table_name = 'links'\n").append(indent);
  // The log's entity id is the link's four key columns joined by bars in this order: source a,
  // target b, type knows and valid_from 2024 give 'a|b|knows|2024'. Another order or separator
  // would match no log row.
  text.append("      AND newest.entity_id = " + a + ".source_id || '|' || " + a +
              ".target_id || '|' || " + a + ".edge_type || '|' || " + a + ".valid_from\n");
  text.append(indent).append("      AND newest.branch_id = " + a + ".branch_id\n");
  if (!seq_bound.empty()) {
    text.append(indent).append("      AND newest.seq_id <= ").append(seq_bound).append("\n");
  }
  // A NULL cutoff makes this comparison NULL and the subquery finds nothing, so head_visible_cte
  // tests for a NULL cutoff before relying on the result.
  text.append(indent).append("      AND newest.recorded_at <= ").append(cutoff).append("\n");
  // Newest means the highest seq_id among the rows that pass. With no such row the subquery is
  // NULL, which head_visible_cte reads as "this branch did not hold the key by its cutoff".
  text.append(indent).append("    ORDER BY newest.seq_id DESC LIMIT 1\n");
  text.append(indent).append(")");
  return text;
}

}  // namespace

std::string near_sources_cte(std::string_view suffix, std::string_view sources,
                             std::string_view root, std::string_view types) {
  std::string text;
  text.append("sources").append(suffix);
  text.append(
      "(node_id, near) AS (\n"
      "    SELECT s.node_id, EXISTS (\n"
      "        SELECT 1 FROM links_current x");
  // Under types, the index that leads with (source, type): the key's own index covers
  // branch_id and so wins the planner's choice, and reads every link of the source.
  if (!types.empty()) text.append(" INDEXED BY idx_lc_typed_walk");
  // SQLite does not reorder a CROSS JOIN, so the source's rows stay outside and each looks up its
  // branch; a row of a branch outside the lineage finds no partner and does not count.
  text.append(
      "\n"
      "        CROSS JOIN lineage");
  text.append(suffix);
  text.append(
      " h ON h.branch_id = x.branch_id\n"
      "        WHERE x.source_id = s.node_id AND x.branch_id <> ");
  text.append(root);
  // Spliced directly after `root`, so a non-empty text must bring its own leading AND.
  text.append(types);
  text.append(
      "\n"
      "    )\n"
      "    FROM ");
  text.append(sources);
  // likelihood only tells the planner to expect few sources and leaves the test's result alone;
  // NULL slots are dropped. A negative LIMIT cuts no rows off.
  text.append(
      " s\n"
      "    WHERE likelihood(s.node_id IS NOT NULL, 1e-6)\n"
      "    LIMIT -1\n"
      ")");
  return text;
}

std::string near_rows_cte(std::string_view suffix, std::string_view root) {
  std::string text;
  text.append("near").append(suffix);
  text.append(
      "(source_id) AS (\n"
      "    SELECT x.source_id FROM lineage");
  text.append(suffix);
  // The lineage drives here, the reverse of near_sources_cte, as there is no source list to start
  // from. A source may appear several times, which its use as an IN list tolerates.
  text.append(" h\n    CROSS JOIN links_current x ON x.branch_id = h.branch_id\n");
  text.append("    WHERE h.branch_id <> ").append(root).append("\n)");
  return text;
}

std::string head_visible_cte(std::string_view suffix, HeadRead read, std::string_view root,
                             std::string_view seq_bound) {
  const std::string lineage = "lineage" + std::string(suffix);
  std::string text;
  text.append("visible").append(suffix);
  // With cutoff 10:00, a row recorded at 11:00 takes valid_to and weight from its log row, say one
  // of 09:00. A NULL cutoff makes the comparison NULL, so ELSE keeps the live values.
  text.append(
      "(source_id, target_id, edge_type, valid_from, valid_to, weight, branch_id) AS NOT "
      "MATERIALIZED (\n"
      "    SELECT lc.source_id, lc.target_id, lc.edge_type, lc.valid_from,\n"
      "           CASE WHEN lc.recorded_at > g.cutoff THEN korvane_json_member(t.payload, "
      "'valid_to')\n"
      "                ELSE lc.valid_to END,\n"
      "           CASE WHEN lc.recorded_at > g.cutoff\n"
      "                THEN CAST(korvane_json_member(t.payload, 'weight') AS REAL)\n"
      "                ELSE lc.weight END,\n"
      "           lc.branch_id\n");
  // The cases differ in join order only; each must bind lc and g, which the rest of the text uses.
  switch (read) {
    case HeadRead::joined:
      text.append("    FROM links_current lc\n    CROSS JOIN ").append(lineage);
      text.append(" g ON g.branch_id = lc.branch_id\n");
      break;
    case HeadRead::sources:
      text.append("    FROM sources").append(suffix);
      text.append(" f\n    CROSS JOIN links_current lc ON lc.source_id = f.node_id\n");
      text.append("    CROSS JOIN ").append(lineage).append(" g ON g.branch_id = lc.branch_id\n");
      break;
    case HeadRead::all:
    case HeadRead::first:
      text.append("    FROM ").append(lineage);
      text.append(" g\n    CROSS JOIN links_current lc ON lc.branch_id = g.branch_id\n");
      break;
  }
  // LEFT keeps the rows that need no log row; an inner join would drop every row recorded by its
  // cutoff.
  text.append(
      "    LEFT JOIN transaction_log t ON t.seq_id = CASE WHEN lc.recorded_at > g.cutoff THEN ");
  text.append(logged_at_cutoff("lc", "g.cutoff", "seq_id", "        ", seq_bound));
  text.append(
      " END\n"
      "    WHERE (g.cutoff IS NULL OR lc.recorded_at <= g.cutoff OR t.seq_id IS NOT NULL)\n"
      "      AND (g.dist = 0");
  if (read == HeadRead::sources) text.append(" OR NOT f.near");
  // Only root rows may take this shortcut: a row of a middle branch can still be hidden by a
  // nearer one.
  if (read == HeadRead::all) {
    text.append(" OR (g.branch_id = ").append(root);
    text.append(" AND lc.source_id NOT IN (SELECT source_id FROM near").append(suffix);
    text.append("))");
  }
  text.append(
      " OR NOT EXISTS (\n"
      "          SELECT 1 FROM links_current x\n"
      "          CROSS JOIN ");
  text.append(lineage);
  text.append(
      " h ON h.branch_id = x.branch_id\n"
      "          WHERE x.source_id = lc.source_id AND x.target_id = lc.target_id\n"
      "            AND x.edge_type = lc.edge_type AND x.valid_from = lc.valid_from\n"
      "            AND x.branch_id <> lc.branch_id\n"
      "            AND h.dist < g.dist\n"
      "            AND (h.cutoff IS NULL OR x.recorded_at <= h.cutoff OR ");
  // A nearer row rewritten after its own cutoff still hides this one if the log shows its key
  // there by then: cutoff 10:00, row 11:00, log row 09:00 hides; without that log row it does not.
  text.append(logged_at_cutoff("x", "h.cutoff", "seq_id", "                ", seq_bound));
  text.append(
      " IS NOT NULL)\n"
      "      ))\n"
      ")");
  return text;
}

}  // namespace korvane
