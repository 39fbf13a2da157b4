// Lineage resolution for writes, served from the actor's cached branch rows.
#include "writer/write_caches.h"

#include <utility>

#include "sql/connection.h"

namespace korvane {

void WriteCaches::forget_statements(const sql::Connection& writer) {
  overlap_probe.reset();
  writer.clear_statement_cache();
}

Result<std::span<const BranchRow>> branch_rows(WriteCaches& caches, const sql::Connection& conn) {
  if (!caches.branch_rows) {
    auto rows = load_branch_rows(conn);
    if (!rows) return fail(std::move(rows.error()));
    ++caches.branch_reads;
    caches.branch_rows = std::move(*rows);
  }
  return std::span<const BranchRow>(*caches.branch_rows);
}

Result<LineageKind> resolve_write_lineage(WriteCaches& caches, const sql::Connection& conn,
                                          std::string_view name) {
  auto rows = branch_rows(caches, conn);
  if (!rows) return fail(std::move(rows.error()));
  // One name classifies as classify_branches would over a list of one, without
  // building that list on every write.
  return classify_branch(*rows, name);
}

Result<LineageKind> resolve_write_lineage(WriteCaches& caches, const sql::Connection& conn,
                                          std::span<const std::string> names) {
  auto rows = branch_rows(caches, conn);
  if (!rows) return fail(std::move(rows.error()));
  return classify_branches(*rows, names);
}

Result<BatchLineage> resolve_batch_lineages(WriteCaches& caches, const sql::Connection& conn,
                                            std::string_view name) {
  auto rows = branch_rows(caches, conn);
  if (!rows) return fail(std::move(rows.error()));
  auto kind = classify_branch(*rows, name);
  if (!kind) return fail(std::move(kind.error()));
  return BatchLineage{*kind, *rows};
}

Result<BatchLineage> resolve_batch_lineages(WriteCaches& caches, const sql::Connection& conn,
                                            std::span<const std::string> names) {
  auto rows = branch_rows(caches, conn);
  if (!rows) return fail(std::move(rows.error()));
  auto kind = classify_branches(*rows, names);
  if (!kind) return fail(std::move(kind.error()));
  return BatchLineage{*kind, *rows};
}

}  // namespace korvane
