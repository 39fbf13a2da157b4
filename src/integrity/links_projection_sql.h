// The current-belief projection of `links`: per (source_id, target_id, edge_type,
// valid_from, branch_id), the row with the greatest recorded_at among the rows a
// filter admits. links_current is by definition the projection under the always-true
// filter; the rebuilds and the audit re-derive it from here.
//
// Invariants:
//  (1) There is one projection text; the filters are a closed set, each a fixed text
//      placed in its WHERE. No caller's text is ever spliced in: a caller names a
//      filter and binds the filter's values.
//  (2) The texts are fixed byte for byte: each begins and ends with a line break, so
//      it can follow an "INSERT INTO ... (columns) " or sit inside a WITH clause as it
//      is.
// Threading: the texts are built once per process, on first use, and never change;
// any thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace korvane {

// Which links rows a projection reads.
enum class ProjectionFilter : uint8_t {
  All,           // "1 = 1": every row; takes no values
  KeyRange,      // the interval keys (source_id, target_id, edge_type, valid_from) in
                 // (lower, upper], every branch and version of each: KeyRangeParam
  ArchivedKeys,  // the keys an archive session moved rows of (temp.archived_keys); no
                 // values
  EdgeKey,       // every row of one edge (source, target, type), every start and branch:
                 // EdgeKeyParam
};

// The range's bounds, each an interval key, in column order.
enum class KeyRangeParam : int {
  lower_source_id = 1,
  lower_target_id,
  lower_edge_type,
  lower_valid_from,
  upper_source_id,
  upper_target_id,
  upper_edge_type,
  upper_valid_from,
};
enum class EdgeKeyParam : int { source_id = 1, target_id, edge_type };

// The filter's predicate alone, as the projection's WHERE holds it.
std::string_view projection_filter_sql(ProjectionFilter filter);

// The projection under `filter`: the nine columns of LinksProjectionColumn.
std::string_view links_projection_sql(ProjectionFilter filter);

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
