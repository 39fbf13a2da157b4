// The write records' small operations.
#include "records.h"

#include <algorithm>
#include <tuple>

namespace korvane {

// Tests intervals for overlap, sets the branch of write records and orders edge rows by key.
// Intervals are half-open: for 1 to 3 and 3 to 5, the later start and the earlier end are both 3,
// so they do not overlap.
bool Interval::overlaps(const Interval& a, const Interval& b) {
  const std::string& later_start = std::max(a.valid_from, b.valid_from);
  const std::string& earlier_end = std::min(a.valid_to, b.valid_to);
  return later_start < earlier_end;  // canonical texts order as time (timestamp.h (1))
}

ConceptUpsert ConceptUpsert::on_branch(std::string name) && {
  branch = std::move(name);
  return std::move(*this);
}

EdgeAssertion EdgeAssertion::on_branch(std::string name) && {
  branch = std::move(name);
  return std::move(*this);
}

bool cmp_edge_key(std::span<const EdgeAssertion> rows, size_t i, size_t j) {
  const EdgeAssertion& a = rows[i];
  const EdgeAssertion& b = rows[j];
  // Fields compare left to right, so valid_from decides only between rows equal in all the others.
  // Rows with equal keys give false both ways, as sorting requires.
  return std::forward_as_tuple(a.source_id, a.target_id, a.edge_type, a.branch_name(),
                               a.valid_from) < std::forward_as_tuple(b.source_id, b.target_id,
                                                                     b.edge_type, b.branch_name(),
                                                                     b.valid_from);
}

}  // namespace korvane
