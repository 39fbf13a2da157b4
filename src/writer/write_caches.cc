// Lineage resolution for writes, served from the actor's cached branch rows.
#include "writer/write_caches.h"

#include <cstdint>
#include <limits>
#include <utility>

#include "schema/ddl.h"
#include "sql/connection.h"

namespace korvane {
namespace {

// The rows' read asks for the table the schema's delete trigger asks for.
static_assert(kBranchRowsFromSql.find(ddl::kArchiveSessionMarker) != std::string_view::npos);

// The mark of a read: its newest row, under the cookie the same statement read.
std::optional<BranchMark> mark_of(const BranchRowsFrom& read) {
  if (read.rows.empty()) return std::nullopt;
  const NumberedBranchRow& newest = read.rows.back();
  return BranchMark{newest.row_id, newest.row.branch_id, newest.created_at, read.schema_version};
}

// The whole table into the copy (invariant 1). On failure the copy stays absent.
Status read_whole(WriteCaches& caches, const sql::Connection& conn) {
  caches.forget_branch_rows();
  auto read = load_branch_rows_from(conn, std::numeric_limits<int64_t>::min());
  if (!read) return fail(std::move(read.error()));
  ++caches.branch_reads;
  caches.branch_mark = mark_of(*read);  // before the rows move out
  std::vector<BranchRow> copy;
  copy.reserve(read->rows.size());
  for (NumberedBranchRow& row : read->rows)
    copy.push_back(std::move(row.row));
  caches.branch_deletes_open = read->deletes_open;
  caches.branch_rows_unchecked = false;
  caches.branch_rows = std::move(copy);
  return {};
}

// The unchecked copy against the table's mark: kept when the mark stands, extended by
// the rows past its newest when only rows were added, read whole otherwise (invariant
// 1 and branch/branch_sql.h, invariants 3 and 4).
Status bring_up_to_date(WriteCaches& caches, const sql::Connection& conn) {
  const std::optional<BranchMark>& seen = caches.branch_mark;
  if (!seen || caches.branch_deletes_open) return read_whole(caches, conn);
  auto now = read_branch_mark(conn);
  if (!now) {
    caches.forget_branch_rows();
    return fail(std::move(now.error()));
  }
  if (*now && **now == *seen) {
    caches.branch_rows_unchecked = false;
    return {};
  }
  if (!*now || (*now)->schema_version != seen->schema_version || (*now)->row_id <= seen->row_id) {
    return read_whole(caches, conn);
  }
  auto added = load_branch_rows_from(conn, seen->row_id);
  if (!added) {
    caches.forget_branch_rows();
    return fail(std::move(added.error()));
  }
  // The copy's newest row first, as it was read, under the same cookie, and no delete
  // possible: then no row was deleted, and every row past it was added since.
  const bool only_added = !added->rows.empty() && added->schema_version == seen->schema_version &&
                          !added->deletes_open && added->rows.front().row_id == seen->row_id &&
                          added->rows.front().row.branch_id == seen->branch_id &&
                          added->rows.front().created_at == seen->created_at;
  if (!only_added) return read_whole(caches, conn);
  caches.branch_mark = mark_of(*added);  // before the rows move out
  for (size_t i = 1; i < added->rows.size(); ++i) {
    caches.branch_rows->push_back(std::move(added->rows[i].row));
  }
  caches.branch_rows_unchecked = false;
  caches.overlap_probe.reset();  // invariant (3)
  ++caches.branch_appends;
  return {};
}

}  // namespace

void WriteCaches::forget_statements(const sql::Connection& writer) {
  overlap_probe.reset();
  writer.clear_statement_cache();
}

Result<std::span<const BranchRow>> branch_rows(WriteCaches& caches, const sql::Connection& conn) {
  if (!caches.branch_rows) {
    if (auto read = read_whole(caches, conn); !read) return fail(std::move(read.error()));
  } else if (caches.branch_rows_unchecked) {
    if (auto checked = bring_up_to_date(caches, conn); !checked) {
      return fail(std::move(checked.error()));
    }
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
