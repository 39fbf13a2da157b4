// The newest-stamp and newest-sequence queries.
#include "store/clock_seed_sql.h"

#include <utility>

#include "sql/connection.h"
#include "sql/statement.h"
#include "util/enum_index.h"
#include "writer/stamp_sql.h"

namespace korvane {

Result<std::optional<std::string>> newest_stored_stamp(const sql::Connection& conn) {
  auto stmt = conn.prepare(newest_stamp_sql(NewestStampRead::Seed));
  if (!stmt) return fail(std::move(stmt.error()));
  auto has_row = stmt->step();
  if (!has_row) return fail(std::move(has_row.error()));
  constexpr int kRecordedAt = index_of(NewestStampColumn::recorded_at);
  // The schema keeps every stamp text; anything else (NULL of an empty store, or a
  // value of another type) is no stamp.
  if (!*has_row || stmt->column_type(kRecordedAt) != sql::ColumnType::Text) {
    return std::optional<std::string>();
  }
  return std::optional<std::string>(stmt->column_string(kRecordedAt));
}

Result<int64_t> newest_logged_seq(const sql::Connection& conn) {
  auto stmt = conn.prepare(kNewestLoggedSeqSql);
  if (!stmt) return fail(std::move(stmt.error()));
  auto has_row = stmt->step();
  if (!has_row) return fail(std::move(has_row.error()));
  if (!*has_row) return int64_t{0};
  return stmt->column_int64(index_of(NewestLoggedSeqColumn::seq));
}

}  // namespace korvane
