// The log cut's seeks, read through the connection's statement cache.
#include "temporal/log_cut_sql.h"

#include <utility>

#include "sql/connection.h"
#include "sql/statement.h"
#include "sql/statement_cache.h"
#include "util/enum_index.h"

namespace korvane::temporal {

Result<std::vector<LogRowStamp>> log_rows_from(const sql::Connection& conn, LogSide side,
                                               int64_t seq_id) {
  // Over rows 5, 8 and 9, asking from 6 yields 8 and 9, from 9 yields 9 alone, and from 10 an
  // empty vector. The first stamp is therefore not proof that a row exists at seq_id: compare its
  // seq_id before relying on it.
  auto lease = conn.cached(side == LogSide::Hot ? kHotLogRowsFromSql : kArchiveLogRowsFromSql);
  if (!lease) return fail(std::move(lease.error()));
  sql::Statement& stmt = **lease;
  if (auto bound = stmt.bind_int64(index_of(LogRowsFromParam::seq_id), seq_id); !bound) {
    return fail(std::move(bound.error()));
  }
  constexpr int kSeqId = index_of(LogRowsFromColumn::seq_id);
  constexpr int kRecordedAt = index_of(LogRowsFromColumn::recorded_at);
  std::vector<LogRowStamp> rows;
  for (;;) {
    auto row = stmt.step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) return rows;
    LogRowStamp stamp{.seq_id = stmt.column_int64(kSeqId)};
    // A stamp of another type leaves recorded_at unset but keeps the row, so its seq_id still
    // counts.
    if (stmt.column_type(kRecordedAt) == sql::ColumnType::Text) {
      stamp.recorded_at = stmt.column_string(kRecordedAt);
    }
    rows.push_back(std::move(stamp));
  }
}

}  // namespace korvane::temporal
