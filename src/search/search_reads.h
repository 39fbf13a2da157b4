// The typed reads of a search statement's result columns, and the bound of a count
// handed to one: what every search reads alike.
//
// Invariants:
//  (1) A column of an unexpected type fails the search with an Engine error naming what
//      was read, never reads as a value; a NULL number is a NaN (vector_sql.h).
// Threading: as the statement.
// Failure: Engine, as above.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "error.h"

namespace korvane::sql {
class Statement;
}

namespace korvane::search {

// The largest count a statement can be handed.
inline constexpr int64_t kMaxBindable = std::numeric_limits<int64_t>::max();

// `value` as a bindable integer: clamped to kMaxBindable.
int64_t bindable(uint64_t value);

// Column `column` as text; `what` names it in the failure (invariant 1).
[[nodiscard]] Result<std::string> text_at(const sql::Statement& stmt, int column,
                                          std::string_view what);

// Column `column` as a number, NULL as NaN (invariant 1).
[[nodiscard]] Result<double> number_at(const sql::Statement& stmt, int column,
                                       std::string_view what);

}  // namespace korvane::search
