// ReadPlan: the qualifiers of one edge read (the lineage, what was true then, what was
// believed then, a row ceiling), and the rows the handle's edge reads return.
//
// Invariants:
//  (1) Instants are canonical timestamp texts; the handle canonicalises a plan's
//      instants before it reads, so a plan may carry any widenable form.
//  (2) `truncated` is true exactly when the ceiling withheld at least one row the plan
//      selects: a ceiling equal to the row count is not a truncation.
// Threading: plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "temporal/materialized_state.h"

namespace korvane {

struct ReadPlan {
  std::optional<std::string> branch;    // none reads the trunk
  std::optional<std::string> valid;     // none: the handle's next stamp
  std::optional<std::string> recorded;  // none: current belief
  std::optional<uint64_t> limit;        // none: every row

  friend bool operator==(const ReadPlan&, const ReadPlan&) = default;
};

// The rows of one plan, each with the lineage whose row holds the belief, in the order
// the engine produced them (no order is promised).
struct EdgeRead {
  std::vector<EdgeBelief> rows;
  bool truncated = false;  // invariant (2)
};

// An edge under current belief at a valid instant, without its lineage.
struct AsOfEdge {
  std::string source;
  std::string target;
  std::string edge_type;
  std::string valid_from;
  std::string valid_to;

  friend bool operator==(const AsOfEdge&, const AsOfEdge&) = default;
};

}  // namespace korvane
