// Lineage resolution over the rows of `branches`.
#include "branch/lineage.h"

#include <utility>

#include "records.h"

namespace korvane {
namespace {

// First row named `name`, byte for byte (invariant 3); branch_id is the table's key, so
// there is at most one.
const BranchRow* find_row(std::span<const BranchRow> rows, std::string_view name) {
  for (const BranchRow& row : rows) {
    if (row.branch_id == name) return &row;
  }
  return nullptr;
}

}  // namespace

std::string_view lineage_kind_name(LineageKind kind) {
  switch (kind) {
    case LineageKind::Unforked:
      return "Unforked";
    case LineageKind::Branch:
      return "Branch";
    case LineageKind::Trunk:
      return "Trunk";
  }
  return "?";
}

Result<LineageKind> classify_branch(std::span<const BranchRow> rows, std::string_view name) {
  const BranchRow* row = find_row(rows, name);
  if (row == nullptr) return fail(errors::UnknownBranch{std::string(name)});
  if (rows.size() == 1) return LineageKind::Unforked;
  return row->parent_id ? LineageKind::Branch : LineageKind::Trunk;
}

std::vector<AncestryEntry> compute_ancestry(std::span<const BranchRow> rows,
                                            std::string_view name) {
  std::vector<AncestryEntry> entries;
  std::string current(name);
  std::optional<std::string> cutoff;
  // At most rows + 1 entries: keeps invariant (4) even for rows that form a cycle.
  for (uint64_t dist = 0; dist <= rows.size(); ++dist) {
    entries.push_back(AncestryEntry{current, dist, cutoff});
    const BranchRow* row = find_row(rows, current);
    if (row == nullptr || !row->parent_id || !row->forked_at) break;
    // The earliest fork on the way down bounds what this ancestor can show (invariant
    // 1); an absent cutoff is later than any instant, and a tie keeps the one we have.
    if (!cutoff || *row->forked_at < *cutoff) cutoff = *row->forked_at;
    current = *row->parent_id;
  }
  return entries;
}

Result<LineageKind> classify_branches(std::span<const BranchRow> rows,
                                      std::span<const std::string> names) {
  if (names.empty()) return LineageKind::Unforked;
  bool any_forked = false;
  for (const std::string& name : names) {
    const BranchRow* row = find_row(rows, name);
    if (row == nullptr) return fail(errors::UnknownBranch{name});
    if (row->parent_id) any_forked = true;
  }
  if (rows.size() == 1) return LineageKind::Unforked;
  return any_forked ? LineageKind::Branch : LineageKind::Trunk;
}

std::vector<std::optional<std::string>> fork_instants(std::span<const BranchRow> rows,
                                                      std::span<const AncestryEntry> entries) {
  std::vector<std::optional<std::string>> instants;
  instants.reserve(entries.size());
  for (const AncestryEntry& entry : entries) {
    const BranchRow* row = find_row(rows, entry.branch_id);
    instants.push_back(row != nullptr && row->parent_id ? row->forked_at : std::nullopt);
  }
  return instants;
}

Result<Lineage> resolve_lineage(const sql::Connection& conn, std::optional<std::string_view> name) {
  std::string_view branch = name.value_or(kMainBranch);
  auto rows = load_branch_rows(conn);
  if (!rows) return fail(std::move(rows.error()));
  auto kind = classify_branch(*rows, branch);
  if (!kind) return fail(std::move(kind.error()));
  Lineage lineage;
  lineage.kind = *kind;
  if (*kind == LineageKind::Branch) {
    lineage.ancestors = compute_ancestry(*rows, branch);
    lineage.forked_at = fork_instants(*rows, lineage.ancestors);
  }
  return lineage;
}

}  // namespace korvane
