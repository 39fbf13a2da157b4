// The current-belief projection of `links`: per (source_id, target_id, edge_type,
// valid_from, branch_id), the row with the greatest recorded_at. links_current is by
// definition this projection; the rebuild and the audit re-derive it from here.
// Pure; safe on any thread.
#pragma once

#include <string>
#include <string_view>

namespace korvane {

// The projection of the `links` rows that satisfy `predicate` (spliced verbatim). The
// nine columns come out in links_current's column order.
std::string links_projection_sql(std::string_view predicate);
// The projection of every row (predicate "1 = 1").
std::string links_projection_sql_all();

}  // namespace korvane
