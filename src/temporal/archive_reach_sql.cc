// The archive's reach, read through the connection's statement cache.
#include "temporal/archive_reach_sql.h"

#include <utility>

#include "sql/connection.h"
#include "sql/statement.h"
#include "sql/statement_cache.h"
#include "util/enum_index.h"

namespace korvane::temporal {
namespace {

constexpr std::string_view kTrunk = "main";

}  // namespace

Result<std::vector<BranchArchive>> branch_archives(const sql::Connection& conn) {
  auto lease = conn.cached(kBranchArchivesSql);
  if (!lease) return fail(std::move(lease.error()));
  sql::Statement& stmt = **lease;
  std::vector<BranchArchive> archives;
  constexpr int kForkedAt = index_of(BranchArchiveColumn::forked_at);
  constexpr int kArchivedAt = index_of(BranchArchiveColumn::archived_at);
  for (;;) {
    auto row = stmt.step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) return archives;
    if (stmt.column_type(kArchivedAt) != sql::ColumnType::Text) continue;
    BranchArchive archive{.archived_at = stmt.column_string(kArchivedAt)};
    if (stmt.column_type(kForkedAt) == sql::ColumnType::Text) {
      archive.forked_at = stmt.column_string(kForkedAt);
    }
    archives.push_back(std::move(archive));
  }
}

Result<bool> branch_row_archived(const sql::Connection& conn, bool has_branch_id,
                                 std::string_view branch, std::optional<std::string_view> since,
                                 std::string_view bound) {
  if (!has_branch_id && branch != kTrunk) return false;
  if (since && *since > bound) return false;
  auto lease = conn.cached(has_branch_id ? kBranchRowArchivedSql : kBranchlessRowArchivedSql);
  if (!lease) return fail(std::move(lease.error()));
  sql::Statement& stmt = **lease;
  Status bound_ok =
      has_branch_id ? stmt.bind_text(index_of(BranchRowArchivedParam::branch), branch) : Status();
  if (bound_ok) {
    bound_ok = stmt.bind_text(has_branch_id ? index_of(BranchRowArchivedParam::bound)
                                            : index_of(BranchlessRowArchivedParam::bound),
                              bound);
  }
  // Every canonical instant sorts after the empty text, so it stands for "no lower bound"
  // and the seek keeps both ends of its range.
  if (bound_ok && has_branch_id) {
    bound_ok = stmt.bind_text(index_of(BranchRowArchivedParam::since), since.value_or(""));
  }
  if (!bound_ok) return fail(std::move(bound_ok.error()));
  auto row = stmt.step();
  if (!row) return fail(std::move(row.error()));
  return *row;
}

Result<bool> row_archived_by(const sql::Connection& conn, std::string_view bound) {
  return branch_row_archived(conn, false, kTrunk, std::nullopt, bound);
}

}  // namespace korvane::temporal
