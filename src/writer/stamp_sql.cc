// The stamp's statements.
#include "writer/stamp_sql.h"

#include <utility>

#include "sql/connection.h"
#include "sql/statement.h"
#include "sql/statement_cache.h"
#include "util/enum_index.h"

namespace korvane {

Result<int64_t> data_version(const sql::Connection& conn) {
  auto lease = conn.cached(kDataVersionSql);
  if (!lease) return fail(std::move(lease.error()));
  sql::Statement& stmt = **lease;
  auto row = stmt.step();
  if (!row) return fail(std::move(row.error()));
  constexpr int kVersion = index_of(DataVersionColumn::data_version);
  if (!*row || stmt.column_type(kVersion) != sql::ColumnType::Integer) {
    return fail(sql::engine_other("PRAGMA data_version answered no integer"));
  }
  return stmt.column_int64(kVersion);
}

Result<std::optional<std::string>> newest_write_stamp(const sql::Connection& conn) {
  auto lease = conn.cached(kNewestWriteStampSql);
  if (!lease) return fail(std::move(lease.error()));
  sql::Statement& stmt = **lease;
  auto row = stmt.step();
  if (!row) return fail(std::move(row.error()));
  constexpr int kRecordedAt = index_of(NewestWriteStampColumn::recorded_at);
  if (!*row || stmt.column_type(kRecordedAt) != sql::ColumnType::Text) {  // invariant (3)
    return std::optional<std::string>();
  }
  return std::optional<std::string>(stmt.column_string(kRecordedAt));
}

}  // namespace korvane
