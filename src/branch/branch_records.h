// The lineage records the handle hands back: one registered branch, one step of a
// lineage's ancestry, and one row of what a lineage believes that another does not.
//
// Invariants:
//  (1) A Branch's `parent_id` and `forked_at` are present together: absent for the
//      trunk only. A branch made by fork has `forked_at` equal to `created_at`.
//  (2) Instants are canonical texts as stored ("YYYY-MM-DDTHH:MM:SS.ffffffZ"); a
//      Divergence's open `valid_to` is the open sentinel, never an empty text.
// Plain values; thread-compatible.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace korvane {

// One row of `branches`.
struct Branch {
  std::string branch_id;
  std::optional<std::string> parent_id;  // the branch it was cut from; invariant (1)
  std::optional<std::string> forked_at;  // the instant it was cut; invariant (1)
  std::string created_at;                // when the row was written

  friend bool operator==(const Branch&, const Branch&) = default;
};

// One lineage a branch reads through: itself at dist 0, then each ancestor.
struct AncestryEntry {
  std::string branch_id;
  uint64_t dist = 0;                  // parent steps from the reading branch; 0 for itself
  std::optional<std::string> cutoff;  // absent for the branch itself; for an ancestor the
                                      // earliest fork instant on the path down from it

  friend bool operator==(const AncestryEntry&, const AncestryEntry&) = default;
};

// One edge row visible on lineage a that lineage b lacks at its key, or shows with
// another `valid_to` or weight.
struct Divergence {
  std::string source_id;
  std::string target_id;
  std::string edge_type;
  std::string valid_from;
  std::string valid_to;  // invariant (2)
  double weight = 0;
  std::string branch_id;  // the lineage that wrote the row: possibly an ancestor of a

  friend bool operator==(const Divergence&, const Divergence&) = default;
};

}  // namespace korvane
