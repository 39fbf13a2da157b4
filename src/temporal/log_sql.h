// The log's other statements: what reconstruction and the snapshot cadence ask of the
// transaction log besides the fold (its head, its oldest and newest stamps, its extent,
// the count of rows archived out of it), and attaching the archive file whose log the
// cold fold reads (fold_sql.h).
//
// Invariants:
//  (1) Canonical stamps order as texts, so MIN and MAX over recorded_at are the oldest
//      and newest instants.
//  (2) A value of an unexpected type reads as absent (or 0 for a count or a seq_id),
//      never as an error: the schema keeps these columns typed, and a reader that
//      cannot trust them answers "cannot tell" rather than failing.
//  (3) The archive is attached under the schema name the fold texts read, `cold`.
// Threading: each function runs one statement on the caller's connection; the reads
// lease theirs from the connection's statement cache.
// Failure: Engine for a statement that cannot be prepared, bound or stepped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"

namespace korvane::sql {
class Connection;
}

namespace korvane::temporal {

inline constexpr std::string_view kOldestRecordedAtSql =
    "SELECT MIN(recorded_at) AS recorded_at FROM transaction_log";
inline constexpr std::string_view kNewestRecordedAtSql =
    "SELECT MAX(recorded_at) AS recorded_at FROM transaction_log";
enum class RecordedAtColumn : int { recorded_at = 0 };

// The newest recorded_at of a row some lineage reads: a branch archive's event (table
// `branches`, branch/branch_sql.h) is none. The time index read from its top, each
// entry's row checked, so it stops at the first row below the few newest events.
inline constexpr std::string_view kNewestLineageRowSql =
    "SELECT recorded_at FROM transaction_log INDEXED BY idx_txlog_time WHERE table_name <> "
    "'branches' ORDER BY recorded_at DESC LIMIT 1";

enum class LogEnd : uint8_t {
  Oldest,
  Newest,
  NewestOfALineage,  // kNewestLineageRowSql
};

// The oldest or newest recorded_at of the log (or of the rows some lineage reads); none
// for an empty log or a value that is not text (invariant 2).
[[nodiscard]] Result<std::optional<std::string>> recorded_at_extreme(const sql::Connection& conn,
                                                                     LogEnd end);

// The newest stamp the file holds as the caller's view of it shows: the log's newest
// recorded_at or the newest fork's creation instant (a fork logs no row). Every commit
// the view does not hold is stamped past it (writer/stamped_transaction.h), so a
// snapshot at an instant up to it describes nothing the view lacks, and one past it may.
inline constexpr std::string_view kNewestStampSql =
    "SELECT MAX(recorded_at) AS recorded_at FROM (SELECT MAX(recorded_at) AS recorded_at FROM "
    "transaction_log UNION ALL SELECT MAX(created_at) AS recorded_at FROM branches WHERE "
    "parent_id IS NOT NULL)";
enum class NewestStampColumn : int { recorded_at = 0 };

// None for a file that holds no stamp, or a value that is not text (invariant 2).
[[nodiscard]] Result<std::optional<std::string>> newest_stamp(const sql::Connection& conn);

// The head the snapshot cadence measures its distance from.
inline constexpr std::string_view kLogHeadSql =
    "SELECT MAX(seq_id) AS seq_id, MAX(recorded_at) AS recorded_at FROM transaction_log";
enum class LogHeadColumn : int { seq_id = 0, recorded_at = 1 };
struct LogHead {
  int64_t seq_id = 0;
  std::string recorded_at;
};

// None for an empty log or values of the wrong types (invariant 2).
[[nodiscard]] Result<std::optional<LogHead>> read_log_head(const sql::Connection& conn);

// The log's largest seq_id alone: the rightmost entry of the table's b-tree, a few page
// reads (a second aggregate in the same statement would scan the whole log instead).
inline constexpr std::string_view kNewestSeqIdSql =
    "SELECT MAX(seq_id) AS seq_id FROM transaction_log";
enum class NewestSeqIdColumn : int { seq_id = 0 };

// 0 for an empty log or a value that is not an integer (invariant 2).
[[nodiscard]] Result<int64_t> newest_seq_id(const sql::Connection& conn);

// Where the hot log begins and how many rows it holds, for error reasons.
inline constexpr std::string_view kLogExtentSql =
    "SELECT COUNT(*) AS row_count, MIN(seq_id) AS oldest_seq_id, MAX(seq_id) AS newest_seq_id, "
    "MIN(recorded_at) AS oldest_recorded_at FROM transaction_log";
enum class LogExtentColumn : int {
  row_count = 0,
  oldest_seq_id = 1,
  newest_seq_id = 2,
  oldest_recorded_at = 3,
};
struct LogExtent {
  int64_t row_count = 0;           // 0 when not an integer
  int64_t oldest_seq_id = 0;       // 0 when not an integer (an empty log)
  int64_t newest_seq_id = 0;       // 0 when not an integer (an empty log)
  std::string oldest_recorded_at;  // empty when not text (an empty log)
};

// None when the engine yields no row.
[[nodiscard]] Result<std::optional<LogExtent>> read_log_extent(const sql::Connection& conn);

// How many rows archive sessions have removed from the hot log (log_integrity's one row).
inline constexpr std::string_view kLogRowsRemovedSql =
    "SELECT rows_removed FROM log_integrity WHERE id = 1";
enum class LogRowsRemovedColumn : int { rows_removed = 0 };

// None without the row or for a value that is not an integer.
[[nodiscard]] Result<std::optional<int64_t>> log_rows_removed(const sql::Connection& conn);

// Whether two links may share one entity id of the log: a link's id there joins its
// source, target, edge type and valid_from with '|', unescaped. Types and instants hold
// no '|' (their rules and the schema's shape checks), so only an endpoint id can, and
// every endpoint is a concept (the foreign keys): the log's link keys are unambiguous
// unless a concept id holds '|'. The store refuses such ids; a file an earlier writer
// filled may hold them, and there the fold reads links whose keys collide on one branch
// as one entity, the one logged last. A scan of the id index, stopped at the first hit.
inline constexpr std::string_view kAmbiguousLinkKeysSql =
    "SELECT EXISTS (SELECT 1 FROM concepts WHERE instr(id, '|') > 0) AS ambiguous";
enum class AmbiguousLinkKeysColumn : int { ambiguous = 0 };

[[nodiscard]] Result<bool> link_keys_may_collide(const sql::Connection& conn);

// The largest seq_id of any log row recorded at or before an instant: every row a fold
// at that instant can pick has a seq_id no larger, so a per-entity seek of the log may
// start there instead of at the entity's newest row. Two walks can find it, each cheap
// on one side of the instant: the time index read upwards to the instant (index only,
// cheap when the instant is early), and the table read from its newest row down to the
// first row at or before the instant (cheap when it is late). Neither assumes that
// seq_id and recorded_at rise together (rehydrated rows and rows written by plain SQL
// need not), so they are stepped in turn and the first to finish answers: the time
// spent is at most about twice that of the cheaper side, and the answer is the same
// either way. No seek can replace them: the bound is the largest seq_id over a range of
// the other column, and showing that no row after a candidate was recorded by the
// instant takes reading every row after it or every time-index entry up to the instant,
// unless something records how far out of order the log is, which the file does not.
inline constexpr std::string_view kSeqBoundEarlySideSql =
    "SELECT seq_id FROM transaction_log INDEXED BY idx_txlog_time WHERE recorded_at <= ?1";
inline constexpr std::string_view kSeqBoundLateSideSql =
    "SELECT seq_id, recorded_at <= ?1 FROM transaction_log ORDER BY seq_id DESC";
enum class SeqBoundParam : int { recorded = 1 };
enum class SeqBoundEarlyColumn : int { seq_id = 0 };
enum class SeqBoundLateColumn : int { seq_id = 0, at_or_before = 1 };

// None when no row was recorded at or before `recorded` (a fold there sees nothing).
// Run it in the read transaction of the statement it bounds: a row committed between
// the two would otherwise escape the bound. Requires: `recorded` is canonical.
[[nodiscard]] Result<std::optional<int64_t>> seq_bound_at(const sql::Connection& conn,
                                                          std::string_view recorded);

// Attaches the archive file as `cold` (invariant 3).
inline constexpr std::string_view kAttachArchiveSql = "ATTACH DATABASE ?1 AS cold";
enum class AttachArchiveParam : int { path = 1 };

[[nodiscard]] Status attach_archive(const sql::Connection& conn, std::string_view path);

// The columns of the attached archive's log, one row each.
inline constexpr std::string_view kArchiveLogColumnsSql = "PRAGMA cold.table_info(transaction_log)";
enum class TableInfoColumn : int { cid = 0, name = 1 };

// Whether the attached archive's log has a column named branch_id (archives written
// before branches have none).
[[nodiscard]] Result<bool> archive_log_has_branch_id(const sql::Connection& conn);

}  // namespace korvane::temporal
