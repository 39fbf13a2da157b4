// The lineage reads the handle answers: a branch's ancestry, and the diff of what one
// lineage believes about edges that another does not.
//
// Invariants:
//  (1) Each read loads the branch rows afresh on the connection it is given and
//      classifies against those rows only; run inside one read transaction, the rows
//      and the diff come from one snapshot of the file.
//  (2) A name is checked against the rows before any link is read: the first name that
//      is not registered is the error, and nothing else runs.
//  (3) The diff is one-directional: a key that b holds and a does not is not reported.
// Threading: runs on the caller's connection (a pooled reader); nothing is cached.
// Failure: UnknownBranch, Engine.
#pragma once

#include <string_view>
#include <vector>

#include "branch/branch_records.h"
#include "error.h"

namespace korvane {

namespace sql {
class Connection;
}

// The ancestry of `branch`, nearest first, the branch itself at dist 0 with no cutoff.
// `branch` is any text; one that names no row is UnknownBranch.
[[nodiscard]] Result<std::vector<AncestryEntry>> read_ancestry(const sql::Connection& conn,
                                                               std::string_view branch);

// Rows visible on `a` that `b` lacks at their key (source, target, edge type,
// valid_from) or shows with another valid_to or weight, ordered by that key. A ledger
// that never forked has one lineage, so its diff is empty without a query.
// Failure: UnknownBranch naming `a` when it is unknown, else `b`; Engine.
[[nodiscard]] Result<std::vector<Divergence>> read_lineage_diff(const sql::Connection& conn,
                                                                std::string_view a,
                                                                std::string_view b);

}  // namespace korvane
