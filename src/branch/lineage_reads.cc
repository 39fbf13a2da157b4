// Ancestry and lineage diff over the rows of `branches` (lineage_reads.h).
#include "branch/lineage_reads.h"

#include <utility>

#include "branch/branch_sql.h"
#include "branch/lineage.h"
#include "branch/lineage_sql.h"

namespace korvane {

Result<std::vector<AncestryEntry>> read_ancestry(const sql::Connection& conn,
                                                 std::string_view branch) {
  auto rows = load_branch_rows(conn);
  if (!rows) return fail(std::move(rows.error()));
  // Only to refuse a name without a row (invariant 2): compute_ancestry would end its
  // walk at such a name instead of failing.
  if (auto kind = classify_branch(*rows, branch); !kind) return fail(std::move(kind.error()));
  return compute_ancestry(*rows, branch);
}

Result<std::vector<Divergence>> read_lineage_diff(const sql::Connection& conn, std::string_view a,
                                                  std::string_view b) {
  auto rows = load_branch_rows(conn);
  if (!rows) return fail(std::move(rows.error()));
  auto a_kind = classify_branch(*rows, a);
  if (!a_kind) return fail(std::move(a_kind.error()));
  if (auto b_kind = classify_branch(*rows, b); !b_kind) return fail(std::move(b_kind.error()));
  // Unforked: the table holds one row, so both names are that row and every key
  // agrees with itself.
  if (*a_kind == LineageKind::Unforked) return std::vector<Divergence>();
  // Both sides read through their ancestries, the trunk of a forked ledger included
  // (its ancestry is itself alone).
  const std::vector<AncestryEntry> a_ancestry = compute_ancestry(*rows, a);
  const std::vector<AncestryEntry> b_ancestry = compute_ancestry(*rows, b);
  return diff_rows(conn, a, b, a_ancestry, b_ancestry);
}

}  // namespace korvane
