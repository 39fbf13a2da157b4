// The pieces the walk statement files (walk_sql.cc, frontier_sql.cc) share: the
// placeholder text, the lineage relation a statement reads, the edge filter
// (walk_sql.h, invariant 4), and the numbering and binding of the values every walk
// text leads with. For those two files alone.
// Threading: pure functions; bind_leading works on the caller's statement.
// Failure: bind_leading Engine.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "branch/lineage_sql.h"
#include "error.h"
#include "graph/walk_sql.h"
#include "sql/statement.h"

namespace korvane::graph {

// "?n".
std::string placeholder(int number);

// The lineage relation a walk statement reads, its values numbered as the statement
// numbers them; `source_relation`, when given, keys it by that relation's node ids;
// `type`, the one edge type it follows at a time as the statement names it (empty for
// every type; LineageSqlRequest::type).
LineageRelation relation_for(const WalkShape& shape, std::optional<int> recorded,
                             std::optional<int> seq_bound, int branch, int first_lineage,
                             std::string_view source_relation, bool in_place,
                             std::string_view type);

// What a walk statement reads (invariant 8): the lineage relation, and the one edge type
// it follows at a time as the statement names it: empty for every type, a placeholder
// for one type, the column of the statement's outer loop over the types for several.
struct WalkRead {
  LineageRelation relation;
  std::string type;
};

// Invariant (4): which edges count, for a statement reading `read`'s relation as l, the
// valid instant and the weight floor bound at `valid` and `min_weight`; `indent` starts
// each continuation line. The type is an equality: invariant (8).
std::string edge_filter(const WalkRead& read, std::string_view indent, int valid, int min_weight);

// The numbers both walk texts give alike after their fixed values, which end with the
// weight floor so that the branch takes the next number: the branch (every kind but
// Unforked), the recorded instant and its seq_id bound, then the edge types. `next` is
// the first number after them.
struct LeadingNumbers {
  std::optional<int> branch;
  std::optional<int> recorded;
  std::optional<int> seq_bound;
  int first_edge_type = 0;
  int next = 0;
};

LeadingNumbers leading_numbers(const WalkShape& shape, int branch_number);

// Binds the values at the numbers leading_numbers gave (WalkNumbers and FrontierNumbers
// both carry them).
template <typename Numbers>
[[nodiscard]] Status bind_leading(sql::Statement& stmt, const Numbers& numbers,
                                  const WalkValues& values) {
  Status bound;
  if (numbers.branch) bound = stmt.bind_text(*numbers.branch, values.branch);
  if (bound && numbers.recorded) bound = stmt.bind_text(*numbers.recorded, *values.recorded);
  if (bound && numbers.seq_bound) {
    bound = values.seq_bound ? stmt.bind_int64(*numbers.seq_bound, *values.seq_bound)
                             : stmt.bind_null(*numbers.seq_bound);
  }
  for (size_t i = 0; bound && i < values.edge_types.size(); ++i) {
    bound = stmt.bind_text(numbers.first_edge_type + static_cast<int>(i), values.edge_types[i]);
  }
  return bound;
}

}  // namespace korvane::graph
