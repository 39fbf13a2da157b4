// Reading a column of the current row as the type a branch statement expects. The
// branch tables are ours, but a file edited by hand can hold any value the schema's
// affinities let through, and a value read as the wrong type would come back as a
// plausible-looking wrong answer.
//
// Threading: the statement's. Failure: Engine naming the statement, the column, what
// it holds and what was expected.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "sql/statement.h"

namespace korvane::branch_columns {

[[nodiscard]] DbError type_error(const sql::Statement& stmt, std::string_view statement, int column,
                                 std::string_view expected);

[[nodiscard]] Result<std::string> text(const sql::Statement& stmt, std::string_view statement,
                                       int column);
// NULL reads as absent.
[[nodiscard]] Result<std::optional<std::string>> optional_text(const sql::Statement& stmt,
                                                               std::string_view statement,
                                                               int column);
[[nodiscard]] Result<int64_t> integer(const sql::Statement& stmt, std::string_view statement,
                                      int column);
// An INTEGER or a REAL, as a double.
[[nodiscard]] Result<double> number(const sql::Statement& stmt, std::string_view statement,
                                    int column);

}  // namespace korvane::branch_columns
