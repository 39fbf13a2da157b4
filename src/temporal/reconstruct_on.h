// Reconstruction on a lineage: what one branch believed at a transaction-time instant,
// each ancestor seen as it stood at its cutoff and each edge taken from the nearest
// lineage that holds it.
//
// Invariants:
//  (1) On a ledger that has one branch the answer is reconstruct's, snapshots included,
//      unless at `ts` a branch since archived was part of the ledger: then the trunk's
//      rows alone are folded, as they were while that branch was registered, so the
//      answer does not change when the archive happens.
//  (2) On a forked ledger no snapshot is used: the lineage's log is folded from its start
//      (fold_lineage), one query whatever the depth of the fork tree.
//  (3) Concepts need no resolution: an id lives on one branch only, so restricting the
//      fold to the lineage is all a concept needs. Edges keep one belief per
//      (source, target, edge_type, valid_from): the nearest lineage's, open or closed.
//  (4) A branch's own history begins at its fork. A name forked again after its branch
//      was archived names a new branch, which never reads the earlier one's rows; those
//      stay in the archive, where the ledger's reconstruct still finds them.
// Threading: runs on the caller's connection (a query-only reader); nothing is written.
// Failure: UnknownBranch for an unregistered name, then what reconstruct / fold_lineage
// report.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "branch/branch_records.h"
#include "error.h"
#include "temporal/materialized_state.h"

namespace korvane::sql {
class Connection;
}

namespace korvane::temporal {

// Keeps, per (source, target, edge_type, valid_from), the belief of the smallest
// distance among `lineage`'s branches (at an equal distance the one that sorts first);
// beliefs of branches outside the lineage are dropped. Returns copies, sorted like a
// state's edges. Never fails.
std::vector<EdgeBelief> resolve_lineage_edges(std::span<const EdgeBelief> edges,
                                              std::span<const AncestryEntry> lineage);

// The state `branch` believed at `ts`. The name is looked up as given, never
// format-checked. Requires: `ts` canonical.
[[nodiscard]] Result<MaterializedState> reconstruct_on(
    const sql::Connection& conn, std::string_view ts, std::string_view branch,
    const std::optional<std::filesystem::path>& archive_path,
    const std::optional<std::filesystem::path>& snapshots_dir);

}  // namespace korvane::temporal
