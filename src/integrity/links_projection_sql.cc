// The current-belief projection's text.
#include "integrity/links_projection_sql.h"

namespace korvane {

const std::string_view kLinksProjectionSql = R"sql(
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
    ) WHERE rn = 1
)sql";

}  // namespace korvane
