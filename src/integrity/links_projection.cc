// The current-belief projection of links.
#include "integrity/links_projection.h"

namespace korvane {

// The predicate lands in the inner WHERE, so it removes rows before they are ranked: one that
// tests recorded_at can change which row wins its group.
std::string links_projection_sql(std::string_view predicate) {
  std::string sql = R"(
    SELECT source_id, target_id, edge_type, valid_from,
           valid_to, weight, properties, recorded_at, branch_id
    FROM (
        SELECT source_id, target_id, edge_type, valid_from,
               valid_to, weight, properties, recorded_at, branch_id,
               ROW_NUMBER() OVER (
                   PARTITION BY source_id, target_id, edge_type, valid_from, branch_id
                   ORDER BY recorded_at DESC
               ) AS rn
        FROM links
        WHERE )";
  sql += predicate;
  sql += R"(
    ) WHERE rn = 1
)";
  return sql;
}

std::string links_projection_sql_all() {
  // The inner WHERE is fixed text and needs an expression, so "no filter" is spelled as one that
  // holds for every row.
  return links_projection_sql("1 = 1");
}

}  // namespace korvane
