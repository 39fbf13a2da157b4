// The typed reads of a search's result columns (search_reads.h).
#include "search/search_reads.h"

#include <algorithm>
#include <limits>

#include "sql/engine_error.h"
#include "sql/statement.h"

namespace korvane::search {

int64_t bindable(uint64_t value) {
  return static_cast<int64_t>(std::min<uint64_t>(value, kMaxBindable));
}

Result<std::string> text_at(const sql::Statement& stmt, int column, std::string_view what) {
  if (stmt.column_type(column) != sql::ColumnType::Text) {
    return fail(sql::engine_other("a search read a " + std::string(what) + " that is not text"));
  }
  return stmt.column_string(column);
}

// The engine hands a NaN back as NULL (vector_sql.h); anything else that is not a
// number is a fault of the row, not a distance.
Result<double> number_at(const sql::Statement& stmt, int column, std::string_view what) {
  switch (stmt.column_type(column)) {
    case sql::ColumnType::Float:
    case sql::ColumnType::Integer:
      return stmt.column_double(column);
    case sql::ColumnType::Null:
      return std::numeric_limits<double>::quiet_NaN();
    default:
      return fail(
          sql::engine_other("a search read a " + std::string(what) + " that is not a number"));
  }
}

}  // namespace korvane::search
