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

std::string concepts_recorded_sql(size_t count) {
  return "\n            SELECT entity_id, seq_id, payload FROM (\n"
         "                SELECT entity_id, seq_id, payload,\n"
         "                       ROW_NUMBER() OVER (PARTITION BY entity_id ORDER BY seq_id "
         "DESC) as rn\n"
         "                FROM transaction_log\n"
         "                WHERE table_name = 'concepts'\n"
         "                  AND recorded_at <= ?1\n"
         "                  AND entity_id IN (" +
         placeholder_list(2, count) +
         ")\n"
         "            ) WHERE rn = 1\n"
         "            ";
}

}  // namespace korvane::temporal
