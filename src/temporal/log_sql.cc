// The log's statements besides the fold: the reads that recur leased from the
// connection's statement cache, the archive's attach and shape prepared for their one
// use.
#include "temporal/log_sql.h"

#include <utility>

#include "sql/connection.h"
#include "sql/statement.h"
#include "sql/statement_cache.h"
#include "util/enum_index.h"

namespace korvane::temporal {
namespace {

// Column `column` as an integer, or 0 for another type (invariant 2).
int64_t integer_or_zero(const sql::Statement& stmt, int column) {
  return stmt.column_type(column) == sql::ColumnType::Integer ? stmt.column_int64(column) : 0;
}

// The stamp in column `column` of the one row of `text`; none without a row or for a
// value that is not text (invariant 2).
Result<std::optional<std::string>> stamp_of(const sql::Connection& conn, std::string_view text,
                                            int column) {
  auto lease = conn.cached(text);
  if (!lease) return fail(std::move(lease.error()));
  sql::Statement& stmt = **lease;
  auto row = stmt.step();
  if (!row) return fail(std::move(row.error()));
  if (!*row || stmt.column_type(column) != sql::ColumnType::Text) {
    return std::optional<std::string>();
  }
  return std::optional<std::string>(stmt.column_string(column));
}

}  // namespace

Result<std::optional<std::string>> recorded_at_extreme(const sql::Connection& conn, LogEnd end) {
  switch (end) {
    case LogEnd::Oldest:
      return stamp_of(conn, kOldestRecordedAtSql, index_of(RecordedAtColumn::recorded_at));
    case LogEnd::Newest:
      return stamp_of(conn, kNewestRecordedAtSql, index_of(RecordedAtColumn::recorded_at));
    case LogEnd::NewestOfALineage:
      break;
  }
  return stamp_of(conn, kNewestLineageRowSql, 0);
}

Result<std::optional<std::string>> newest_stamp(const sql::Connection& conn) {
  return stamp_of(conn, kNewestStampSql, index_of(NewestStampColumn::recorded_at));
}

Result<std::optional<LogHead>> read_log_head(const sql::Connection& conn) {
  auto lease = conn.cached(kLogHeadSql);
  if (!lease) return fail(std::move(lease.error()));
  sql::Statement& stmt = **lease;
  auto row = stmt.step();
  if (!row) return fail(std::move(row.error()));
  constexpr int kSeqId = index_of(LogHeadColumn::seq_id);
  constexpr int kRecordedAt = index_of(LogHeadColumn::recorded_at);
  if (!*row || stmt.column_type(kSeqId) != sql::ColumnType::Integer ||
      stmt.column_type(kRecordedAt) != sql::ColumnType::Text) {
    return std::optional<LogHead>();
  }
  return std::optional<LogHead>(
      LogHead{stmt.column_int64(kSeqId), stmt.column_string(kRecordedAt)});
}

Result<std::optional<LogExtent>> read_log_extent(const sql::Connection& conn) {
  auto lease = conn.cached(kLogExtentSql);
  if (!lease) return fail(std::move(lease.error()));
  sql::Statement& stmt = **lease;
  auto row = stmt.step();
  if (!row) return fail(std::move(row.error()));
  if (!*row) return std::optional<LogExtent>();
  using enum LogExtentColumn;
  LogExtent extent;
  extent.row_count = integer_or_zero(stmt, index_of(row_count));
  extent.oldest_seq_id = integer_or_zero(stmt, index_of(oldest_seq_id));
  extent.newest_seq_id = integer_or_zero(stmt, index_of(newest_seq_id));
  if (stmt.column_type(index_of(oldest_recorded_at)) == sql::ColumnType::Text) {
    extent.oldest_recorded_at = stmt.column_string(index_of(oldest_recorded_at));
  }
  return std::optional<LogExtent>(std::move(extent));
}

Result<int64_t> newest_seq_id(const sql::Connection& conn) {
  auto lease = conn.cached(kNewestSeqIdSql);
  if (!lease) return fail(std::move(lease.error()));
  sql::Statement& stmt = **lease;
  auto row = stmt.step();
  if (!row) return fail(std::move(row.error()));
  if (!*row) return int64_t{0};
  return integer_or_zero(stmt, index_of(NewestSeqIdColumn::seq_id));
}

Result<std::optional<int64_t>> seq_bound_at(const sql::Connection& conn,
                                            std::string_view recorded) {
  auto early = conn.cached(kSeqBoundEarlySideSql);
  if (!early) return fail(std::move(early.error()));
  auto late = conn.cached(kSeqBoundLateSideSql);
  if (!late) return fail(std::move(late.error()));
  constexpr int kRecorded = index_of(SeqBoundParam::recorded);
  Status bound = (*early)->bind_text(kRecorded, recorded);
  if (bound) bound = (*late)->bind_text(kRecorded, recorded);
  if (!bound) return fail(std::move(bound.error()));

  // The early side is done when the time index has no entry left at or before the
  // instant; the late side at its first row at or before it, or at the table's start.
  // A step of the early side reads an index entry, one of the late side decodes a
  // table row at about twice the cost, so the early side takes two steps
  // per turn: the two sides then spend about the same time per turn.
  constexpr int kEarlyStepsPerTurn = 2;
  std::optional<int64_t> early_max;
  for (;;) {
    for (int i = 0; i < kEarlyStepsPerTurn; ++i) {
      auto early_row = (*early)->step();
      if (!early_row) return fail(std::move(early_row.error()));
      if (!*early_row) return early_max;
      const int64_t seq = (*early)->column_int64(index_of(SeqBoundEarlyColumn::seq_id));
      if (!early_max || seq > *early_max) early_max = seq;
    }

    auto late_row = (*late)->step();
    if (!late_row) return fail(std::move(late_row.error()));
    if (!*late_row) return std::optional<int64_t>();
    if ((*late)->column_int64(index_of(SeqBoundLateColumn::at_or_before)) != 0) {
      return std::optional<int64_t>((*late)->column_int64(index_of(SeqBoundLateColumn::seq_id)));
    }
  }
}

Result<std::optional<int64_t>> log_rows_removed(const sql::Connection& conn) {
  auto lease = conn.cached(kLogRowsRemovedSql);
  if (!lease) return fail(std::move(lease.error()));
  sql::Statement& stmt = **lease;
  auto row = stmt.step();
  if (!row) return fail(std::move(row.error()));
  constexpr int kRowsRemoved = index_of(LogRowsRemovedColumn::rows_removed);
  if (!*row || stmt.column_type(kRowsRemoved) != sql::ColumnType::Integer) {
    return std::optional<int64_t>();
  }
  return std::optional<int64_t>(stmt.column_int64(kRowsRemoved));
}

Result<bool> link_keys_may_collide(const sql::Connection& conn) {
  auto lease = conn.cached(kAmbiguousLinkKeysSql);
  if (!lease) return fail(std::move(lease.error()));
  sql::Statement& stmt = **lease;
  auto row = stmt.step();
  if (!row) return fail(std::move(row.error()));
  return *row && stmt.column_int64(index_of(AmbiguousLinkKeysColumn::ambiguous)) != 0;
}

Status attach_archive(const sql::Connection& conn, std::string_view path) {
  auto stmt = conn.prepare(kAttachArchiveSql);
  if (!stmt) return fail(std::move(stmt.error()));
  if (auto bound = stmt->bind_text(index_of(AttachArchiveParam::path), path); !bound) {
    return bound;
  }
  return stmt->run();
}

Result<bool> archive_log_has_branch_id(const sql::Connection& conn) {
  auto stmt = conn.prepare(kArchiveLogColumnsSql);
  if (!stmt) return fail(std::move(stmt.error()));
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) return false;
    if (stmt->column_text(index_of(TableInfoColumn::name)) == "branch_id") return true;
  }
}

}  // namespace korvane::temporal
