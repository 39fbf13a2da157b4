// What the attached archive file says about the rows that left the hot log, as far as a
// snapshot or a lineage read must know: the branch archives it records, whether it holds
// a row of one branch up to an instant, and whether it holds a closed link of one branch
// that a fold of the hot log could still show.
//
// Invariants:
//  (1) Every text reads the archive under the schema name `cold` (log_sql.h, invariant 3).
//  (2) A value of an unexpected type reads as absent, as in log_sql.h; a missing table is
//      an Engine error, which callers treat as "cannot tell".
// Threading: each function runs one statement on the caller's connection, leased from
// its statement cache. Failure: Engine for a statement that cannot be prepared, bound or
// stepped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "branch/branch_sql.h"
#include "error.h"
#include "schema/archive_mark.h"
#include "util/timestamp.h"

namespace korvane::sql {
class Connection;
}

namespace korvane::temporal {

// The branch archives the file records: when each archived branch was forked and when it
// was archived, one row per branch, so a name forked again and archived again has two.
// The instant is the hot log's event when there is one (branch/branch_sql.h,
// kBranchArchiveInstantSql, which this text contains verbatim). A row that matches a
// registered branch (name and creation instant) was left by a session that died between
// its two commits, or by one whose copy is committed and whose delete is still to come,
// and is passed over: that branch is not archived.
inline constexpr std::string_view kBranchArchivesSql =
    "SELECT g.forked_at, COALESCE((SELECT MIN(e.recorded_at) FROM main.transaction_log e WHERE "
    "e.table_name = 'branches' AND e.entity_id = g.branch_id || '|' || g.created_at AND "
    "e.branch_id = 'main' AND e.operation = 'A'), g.archived_at) FROM cold.branches g WHERE NOT "
    "EXISTS (SELECT 1 FROM main.branches h WHERE h.branch_id = g.branch_id AND h.created_at = "
    "g.created_at)";
static_assert(kBranchArchivesSql.find(kBranchArchiveInstantSql) != std::string_view::npos);
enum class BranchArchiveColumn : int { forked_at = 0, archived_at = 1 };
struct BranchArchive {
  std::optional<std::string> forked_at;  // none when not text
  std::string archived_at;
};

// Rows whose archived_at is not text are skipped.
[[nodiscard]] Result<std::vector<BranchArchive>> branch_archives(const sql::Connection& conn);

// Whether the archive's log holds a row of `branch` recorded from `since` up to `bound`,
// both included. The first text is for a log with branch_id (it seeks the (branch_id,
// recorded_at) index when the file has it); the second, which reads ?2 only, for an
// archive written before branches, all of whose rows are the trunk's.
inline constexpr std::string_view kBranchRowArchivedSql =
    "SELECT 1 FROM cold.transaction_log WHERE branch_id = ?1 AND recorded_at >= ?3 AND "
    "recorded_at <= ?2 LIMIT 1";
enum class BranchRowArchivedParam : int { branch = 1, bound = 2, since = 3 };
inline constexpr std::string_view kBranchlessRowArchivedSql =
    "SELECT 1 FROM cold.transaction_log WHERE recorded_at <= ?2 LIMIT 1";

// Whether the archive's log holds any row recorded at or before `bound` (the second text
// above, which reads every row as the trunk's).
[[nodiscard]] Result<bool> row_archived_by(const sql::Connection& conn, std::string_view bound);

// `has_branch_id` says which text applies; without it only the trunk has rows there.
// `since` is the branch's fork instant: the rows of its name recorded before it belong to
// an earlier branch of that name (none for the trunk, which is never forked again).
[[nodiscard]] Result<bool> branch_row_archived(const sql::Connection& conn, bool has_branch_id,
                                               std::string_view branch,
                                               std::optional<std::string_view> since,
                                               std::string_view bound);

// Whether the archive's links hold a row of `branch` recorded from `since` up to `bound`,
// both included, whose interval is closed and holds `valid`. An archive at a cutoff moves
// a closed link whole, its current row included, while the hot log keeps the link's
// newest row (nothing superseded it): such a row is the one kind of moved row that a fold
// of the hot log still shows, and it is closed, so this asks whether one can show at
// `valid`. The first text is for links with branch_id (it seeks the (branch_id,
// valid_to) index once an archive session laid it, archive/cold_schema.h); the second,
// which reads ?2 and ?4 only, for an archive written before branches.
inline constexpr std::string_view kClosedLinkArchivedSql =
    "SELECT 1 FROM cold.links WHERE branch_id = ?1 AND valid_to > ?4 AND valid_to < "
    "'9999-12-31T23:59:59.999999Z' AND valid_from <= ?4 AND recorded_at >= ?3 AND "
    "recorded_at <= ?2 LIMIT 1";
inline constexpr std::string_view kBranchlessClosedLinkArchivedSql =
    "SELECT 1 FROM cold.links WHERE valid_to > ?4 AND valid_to < "
    "'9999-12-31T23:59:59.999999Z' AND valid_from <= ?4 AND recorded_at <= ?2 LIMIT 1";
static_assert(kClosedLinkArchivedSql.find(kOpen) != std::string_view::npos);
static_assert(kBranchlessClosedLinkArchivedSql.find(kOpen) != std::string_view::npos);
enum class ClosedLinkArchivedParam : int { branch = 1, bound = 2, since = 3, valid = 4 };

// As branch_row_archived, for the rows kClosedLinkArchivedSql asks about. Requires:
// `valid` canonical.
[[nodiscard]] Result<bool> closed_link_archived(const sql::Connection& conn, bool has_branch_id,
                                                std::string_view branch,
                                                std::optional<std::string_view> since,
                                                std::string_view bound, std::string_view valid);

// What the file lacks when it was begun after the hot store had lost rows to an earlier
// archive file that is gone (schema/archive_mark.h; archive/cold_schema.h marks it).
// Such a file's silence about them says nothing. A file of an earlier build is unmarked,
// and taken as holding everything that left.
inline constexpr std::string_view kArchiveMarkSql = "PRAGMA cold.user_version";
// The earliest instant of a session recorded in the file: every row lost before the file
// was begun had been recorded by then. None before the first session committed.
inline constexpr std::string_view kFirstArchiveSessionSql =
    "SELECT MIN(archived_at) FROM (SELECT archived_at FROM cold.archive_horizon UNION ALL "
    "SELECT archived_at FROM cold.branches)";

// The main file's record of the archive file (schema/archive_mark.h): the sessions it
// held when the last session that wrote it ended. None in a store no session of this
// build archived from (or whose record is not an integer).
inline constexpr std::string_view kArchiveRecordSql =
    "SELECT seq FROM main.sqlite_sequence WHERE name = 'korvane_archive_file'";
static_assert(kArchiveRecordSql.find(schema::kArchiveRecordName) != std::string_view::npos);

[[nodiscard]] Result<std::optional<int64_t>> archive_file_record(const sql::Connection& conn);

// The sessions the attached file holds (schema::kArchiveSessionsHeldSql); none when they
// cannot be read (a file of an earlier build may lack a table).
[[nodiscard]] std::optional<int64_t> archive_sessions_held(const sql::Connection& conn);

// Whether a file holding `held` sessions is older than the store's `record` says it must
// be: a copy put back that lacks what later sessions moved (a record without a count
// counts as such).
[[nodiscard]] inline bool archive_older_than_record(std::optional<int64_t> record,
                                                    std::optional<int64_t> held) {
  return record && (!held || *held < *record);
}

// The mark of the file (schema/archive_mark.h), 0 for none.
[[nodiscard]] Result<int64_t> archive_lacks(const sql::Connection& conn);

// None for a file that holds every log row that left the hot store; for one that lacks
// some, the instant from which it answers with the hot log (kFirstArchiveSessionSql),
// or the end of time while it records no session or the instant is not text.
[[nodiscard]] Result<std::optional<std::string>> archive_begun_after_loss(
    const sql::Connection& conn);

}  // namespace korvane::temporal
