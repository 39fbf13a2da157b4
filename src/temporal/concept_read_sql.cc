#include "temporal/concept_read_sql.h"

namespace korvane::temporal {

std::string placeholder_list(int first, size_t count) {
  std::string text;
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) text.append(", ");
    text.append("?").append(std::to_string(first + static_cast<int>(i)));
  }
  return text;
}

std::string concepts_valid_sql(bool with_instant, size_t count) {
  std::string text =
      "SELECT id, title, content, embedding_model, extra FROM concepts WHERE retired = 0";
  if (with_instant) text.append(" AND valid_from <= ?1 AND ?1 < valid_to");
  text.append(" AND id IN (").append(placeholder_list(with_instant ? 2 : 1, count)).append(")");
  return text;
}

// Each id's newest concept row at or before the instant is one seek walking back from
// its newest row, then one fetch by seq_id: the cost follows the ids, not their every
// version. CROSS keeps the ids outside, and the scalar subquery gives the join a rowid
// to seek, so no plan builds a filter over the whole log first.
std::string concepts_recorded_sql(size_t count) {
  std::string text = "\nWITH ids(entity_id) AS (VALUES ";
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) text.append(", ");
    text.append("(?").append(std::to_string(2 + static_cast<int>(i))).append(")");
  }
  text.append(
      ")\n"
      "SELECT t.entity_id, t.seq_id, t.payload FROM ids\n"
      "CROSS JOIN transaction_log t ON t.seq_id = (\n"
      "    SELECT newest.seq_id FROM transaction_log newest\n"
      "    WHERE newest.table_name = 'concepts'\n"
      "      AND newest.entity_id = ids.entity_id\n"
      "      AND newest.recorded_at <= ?1\n"
      "    ORDER BY newest.seq_id DESC LIMIT 1\n"
      ")");
  return text;
}

}  // namespace korvane::temporal
