// Lineage resolution: turns a branch name into what a read or a write of that branch
// must see, from the rows of the `branches` table (read by branch_sql.h).
//
// Invariants:
//  (1) Branches form a tree: every forked branch names its parent and the instant it
//      was cut. A branch sees its own rows, and each ancestor's rows as they stood at
//      the earliest fork instant on the path down to it (the entry's cutoff).
//  (2) Canonical timestamps have one fixed width, so cutoffs are compared as bytes.
//  (3) Names are compared byte for byte; "Main" is not "main".
//  (4) compute_ancestry never loops: rows that point at each other end the walk after
//      rows + 1 entries.
// Threading: the functions over rows are pure and run on any thread; resolve_lineage
// runs on the connection its caller owns and takes no lock.
// Failure: UnknownBranch for a name without a row, Engine when `branches` cannot be
// read. Nothing is cached here: every resolution reads the table afresh.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "branch/branch_records.h"
#include "branch/branch_sql.h"
#include "error.h"

namespace korvane {

namespace sql {
class Connection;
}

enum class LineageKind : uint8_t {
  Unforked,  // `branches` holds only the trunk: no branch filter is needed at all
  Branch,    // a forked branch, read through its ancestry with cutoffs
  Trunk,     // the trunk of a forked ledger: rows are filtered to its own branch_id
};

std::string_view lineage_kind_name(LineageKind kind);

// AncestryEntry (branch_records.h) is the face's: the handle returns ancestries as
// they are. Its cutoff keeps invariant (1).

struct Lineage {
  LineageKind kind = LineageKind::Unforked;
  std::vector<AncestryEntry> ancestors;  // nearest first; empty unless kind is Branch
  // Parallel to `ancestors`: the instant each entry's branch was forked, none for the
  // trunk (or a name without a row). A name may be forked again once its branch was
  // archived; the rows of that name recorded before this fork are the earlier branch's,
  // which this lineage never sees.
  std::vector<std::optional<std::string>> forked_at;
};

// The fork instant of each entry's branch in `rows`, in entry order (see Lineage).
std::vector<std::optional<std::string>> fork_instants(std::span<const BranchRow> rows,
                                                      std::span<const AncestryEntry> entries);

// Unforked when the rows hold exactly one branch, else Trunk for a row without parent
// and Branch for a forked one. Failure: UnknownBranch carrying `name` as passed.
[[nodiscard]] Result<LineageKind> classify_branch(std::span<const BranchRow> rows,
                                                  std::string_view name);

// The ancestry of `name`, itself first with no cutoff, then each ancestor with the
// earliest fork instant on the way down. A name or parent missing from the rows ends
// the walk with that name as the last entry; never fails and never returns empty.
std::vector<AncestryEntry> compute_ancestry(std::span<const BranchRow> rows, std::string_view name);

// One kind for the distinct branch names of a write batch: Unforked for no names or a
// ledger holding only the trunk, Trunk when every name is a parentless row, Branch as
// soon as one name is a forked branch. Failure: UnknownBranch carrying the first name,
// in list order, that has no row.
[[nodiscard]] Result<LineageKind> classify_branches(std::span<const BranchRow> rows,
                                                    std::span<const std::string> names);

// Reads `branches` on `conn` and resolves `name` ("main" when absent). The ancestors
// are filled for Branch only. Failure: Engine (reading), UnknownBranch.
[[nodiscard]] Result<Lineage> resolve_lineage(const sql::Connection& conn,
                                              std::optional<std::string_view> name);

}  // namespace korvane
