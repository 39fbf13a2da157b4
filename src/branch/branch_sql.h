// The branches statement family: reading the rows of `branches`, from which lineage
// resolution (lineage.h) works out what each branch sees.
//
// Invariant: `parent_id` and `forked_at` are NULL together, for the trunk; a row reads
// them as absent together.
// Threading: runs on the caller's connection, with the statement leased from its cache.
// Failure: Engine.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace korvane {

namespace sql {
class Connection;
}

inline constexpr std::string_view kSelectBranchesSql =
    "SELECT branch_id, parent_id, forked_at FROM branches";
enum class BranchColumn : int { branch_id = 0, parent_id, forked_at };

// One row of `branches`.
struct BranchRow {
  std::string branch_id;
  std::optional<std::string> parent_id;  // the branch this one was cut from
  std::optional<std::string> forked_at;  // canonical instant of the cut

  friend bool operator==(const BranchRow&, const BranchRow&) = default;
};

// The rows of `branches`, in the engine's order. A NULL parent or fork instant becomes
// absent. Failure: Engine.
[[nodiscard]] Result<std::vector<BranchRow>> load_branch_rows(const sql::Connection& conn);

}  // namespace korvane
