// Typed column reads of the branch statements (typed_columns.h).
#include "branch/typed_columns.h"

#include <array>
#include <utility>

#include "sql/engine_error.h"

namespace korvane::branch_columns {

// Describes a mismatch for the four readers below. It looks at the current row again for the held
// type, so call it before the statement steps on or is reset.
DbError type_error(const sql::Statement& stmt, std::string_view statement, int column,
                   std::string_view expected) {
  // Indexed by the engine's type code, so the order is fixed: code 3 gives "TEXT". Slot 0 stands
  // for a code outside 1 to 5.
  static constexpr std::array<std::string_view, 6> kTypeNames = {"?",    "INTEGER", "REAL",
                                                                 "TEXT", "BLOB",    "NULL"};
  const int type = static_cast<int>(stmt.column_type(column));
  const std::string_view held = type >= 1 && type <= 5 ? kTypeNames[type] : kTypeNames[0];
  std::string message(statement);
  message.append(" column ").append(std::to_string(column)).append(" (");
  message.append(stmt.column_name(column));
  message.append(") holds ").append(held).append(", expected ").append(expected);
  return sql::engine_other(std::move(message));
}

// NULL is refused here as well. The type is tested before the read because the engine would
// otherwise convert a number to text silently.
Result<std::string> text(const sql::Statement& stmt, std::string_view statement, int column) {
  if (stmt.column_type(column) != sql::ColumnType::Text) {
    return fail(type_error(stmt, statement, column, "TEXT"));
  }
  return stmt.column_string(column);
}

Result<std::optional<std::string>> optional_text(const sql::Statement& stmt,
                                                 std::string_view statement, int column) {
  // NULL must be tested first, or the type check below would refuse it. An empty string is still a
  // present value.
  if (stmt.column_is_null(column)) return std::optional<std::string>();
  if (stmt.column_type(column) != sql::ColumnType::Text) {
    return fail(type_error(stmt, statement, column, "TEXT or NULL"));
  }
  return std::optional<std::string>(stmt.column_string(column));
}

// A REAL is refused even when whole, so 3.0 fails rather than becoming 3.
Result<int64_t> integer(const sql::Statement& stmt, std::string_view statement, int column) {
  if (stmt.column_type(column) != sql::ColumnType::Integer) {
    return fail(type_error(stmt, statement, column, "INTEGER"));
  }
  return stmt.column_int64(column);
}

Result<double> number(const sql::Statement& stmt, std::string_view statement, int column) {
  const sql::ColumnType type = stmt.column_type(column);
  // An INTEGER 2 passes and reads as 2.0; numeric-looking text does not.
  if (type != sql::ColumnType::Float && type != sql::ColumnType::Integer) {
    return fail(type_error(stmt, statement, column, "REAL"));
  }
  return stmt.column_double(column);
}

}  // namespace korvane::branch_columns
