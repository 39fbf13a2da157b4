// The archive's reach, read through the connection's statement cache.
#include "temporal/archive_reach_sql.h"

#include <utility>

#include "schema/archive_mark.h"
#include "sql/connection.h"
#include "sql/statement.h"
#include "sql/statement_cache.h"
#include "util/enum_index.h"

namespace korvane::temporal {
namespace {

// Answers questions about the attached archive by running fixed SQL texts on the caller's
// connection, each through a statement leased from its cache. The two ranged probes turn away
// impossible requests before any SQL runs, then share one helper that binds and steps;
// row_archived_by reuses the branch probe with no lower bound. archive_begun_after_loss reads the
// mark through archive_lacks first and looks for the earliest session only when the mark calls for
// it. The texts that name `cold` need the archive attached beforehand.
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
    // A fork instant that is not text leaves forked_at unset but keeps the row, since archived_at
    // alone decides ArchiveReader::branch_archived_by.
    if (stmt.column_type(kForkedAt) == sql::ColumnType::Text) {
      archive.forked_at = stmt.column_string(kForkedAt);
    }
    archives.push_back(std::move(archive));
  }
}

namespace {

// One of the probes of a branch's archived rows, stepped once: whether it found a row.
// Their texts number their placeholders alike (branch, bound, since, then what the probe
// adds); a branchless text reads only some of them, and those past its last are not
// bound.
Result<bool> probe_branch_rows(const sql::Connection& conn, std::string_view text,
                               std::string_view branch, std::optional<std::string_view> since,
                               std::string_view bound, std::string_view valid = {}) {
  using Param = ClosedLinkArchivedParam;
  // The binding loop numbers placeholders by ClosedLinkArchivedParam for both families of texts,
  // so renumbering one enum alone would bind values to the wrong placeholders.
  static_assert(index_of(BranchRowArchivedParam::branch) == index_of(Param::branch) &&
                index_of(BranchRowArchivedParam::bound) == index_of(Param::bound) &&
                index_of(BranchRowArchivedParam::since) == index_of(Param::since));
  auto lease = conn.cached(text);
  if (!lease) return fail(std::move(lease.error()));
  sql::Statement& stmt = **lease;
  // Every canonical instant sorts after the empty text, so it stands for "no lower bound"
  // and the seek keeps both ends of its range.
  for (auto [param, value] : {std::pair{Param::branch, branch},
                              {Param::bound, bound},
                              {Param::since, since.value_or("")},
                              {Param::valid, valid}}) {
    // SQLite counts parameters by the largest number used: kBranchRowArchivedSql gives 3, so the
    // loop stops before `valid` (4), while kBranchlessRowArchivedSql gives 2 and still gets an
    // unread ?1. Stopping at the first excess relies on the list being in ascending order.
    if (index_of(param) > stmt.parameter_count()) break;
    if (Status bound_ok = stmt.bind_text(index_of(param), value); !bound_ok) {
      return fail(std::move(bound_ok.error()));
    }
  }
  auto row = stmt.step();
  if (!row) return fail(std::move(row.error()));
  return *row;
}

}  // namespace

Result<bool> branch_row_archived(const sql::Connection& conn, bool has_branch_id,
                                 std::string_view branch, std::optional<std::string_view> since,
                                 std::string_view bound) {
  // The branchless text has no branch filter, so without this test the trunk's rows would be
  // reported as another branch's.
  if (!has_branch_id && branch != kTrunk) return false;
  // A fork after the bound leaves an empty range. Equal instants go on to the probe, because both
  // ends are included.
  if (since && *since > bound) return false;
  return probe_branch_rows(conn, has_branch_id ? kBranchRowArchivedSql : kBranchlessRowArchivedSql,
                           branch, since, bound);
}

Result<bool> closed_link_archived(const sql::Connection& conn, bool has_branch_id,
                                  std::string_view branch, std::optional<std::string_view> since,
                                  std::string_view bound, std::string_view valid) {
  if (!has_branch_id && branch != kTrunk) return false;
  if (since && *since > bound) return false;
  return probe_branch_rows(
      conn, has_branch_id ? kClosedLinkArchivedSql : kBranchlessClosedLinkArchivedSql, branch,
      since, bound, valid);
}

Result<bool> row_archived_by(const sql::Connection& conn, std::string_view bound) {
  // Passing false picks the text without a branch filter, so rows of every branch count even when
  // the log has branch_id; kTrunk is there to pass the guard.
  return branch_row_archived(conn, false, kTrunk, std::nullopt, bound);
}

Result<int64_t> archive_lacks(const sql::Connection& conn) {
  auto lease = conn.cached(kArchiveMarkSql);
  if (!lease) return fail(std::move(lease.error()));
  sql::Statement& stmt = **lease;
  auto row = stmt.step();
  if (!row) return fail(std::move(row.error()));
  return *row ? stmt.column_int64(0) : 0;
}

Result<std::optional<int64_t>> archive_file_record(const sql::Connection& conn) {
  auto lease = conn.cached(kArchiveRecordSql);
  if (!lease) return fail(std::move(lease.error()));
  sql::Statement& stmt = **lease;
  auto row = stmt.step();
  if (!row) return fail(std::move(row.error()));
  // An absent or non-integer record is a plain none, for which archive_older_than_record answers
  // false whatever the file holds; a failed step stays an error.
  if (!*row || stmt.column_type(0) != sql::ColumnType::Integer) return std::nullopt;
  return stmt.column_int64(0);
}

std::optional<int64_t> archive_sessions_held(const sql::Connection& conn) {
  auto lease = conn.cached(schema::kArchiveSessionsHeldSql);
  if (!lease) return std::nullopt;
  sql::Statement& stmt = **lease;
  auto row = stmt.step();
  // Errors become none here, and archive_older_than_record then counts the file as older whenever
  // the store has a record.
  if (!row || !*row) return std::nullopt;
  return stmt.column_int64(0);
}

Result<std::optional<std::string>> archive_begun_after_loss(const sql::Connection& conn) {
  auto lacks = archive_lacks(conn);
  if (!lacks) return fail(std::move(lacks.error()));
  if ((*lacks & schema::kArchiveLacksLogRows) == 0) return std::nullopt;
  auto lease = conn.cached(kFirstArchiveSessionSql);
  if (!lease) return fail(std::move(lease.error()));
  sql::Statement& stmt = **lease;
  auto row = stmt.step();
  if (!row) return fail(std::move(row.error()));
  // MIN over no sessions still yields one row, holding NULL, so the type test is what catches a
  // file without sessions.
  if (!*row || stmt.column_type(0) != sql::ColumnType::Text) return std::string(kOpen);
  return stmt.column_string(0);
}

}  // namespace korvane::temporal
