// The current-belief projection of `links`: per (source_id, target_id, edge_type,
// valid_from, branch_id), the row with the greatest recorded_at. links_current is by
// definition this projection; the rebuild and the audit re-derive it from here.
//
// The text is whole and takes no values: a caller that needs a narrower projection
// gets a statement of its own here, never a predicate spliced into this one.
// Constants only; any thread.
#pragma once

#include <string_view>

namespace korvane {

// The nine columns of LinksProjectionColumn; takes no values.
extern const std::string_view kLinksProjectionSql;

// The columns, in links_current's column order.
enum class LinksProjectionColumn : int {
  source_id = 0,
  target_id,
  edge_type,
  valid_from,
  valid_to,
  weight,
  properties,
  recorded_at,
  branch_id,
};

}  // namespace korvane
