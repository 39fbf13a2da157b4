// The index a vector_top_k call names: its table, and the column inside
// "libsql_vector_idx(<column>)" of its SQL, as the main schema declares them.
//
// Invariants:
//  (1) Names compare as the engine compares identifiers (NOCASE); the column is read
//      from the index's SQL, quoted or bare, never from a caller.
//  (2) The lookup statement stays stepped on its row in the caller's `pin`: while it
//      lives the connection's read transaction stays open, so every later statement of
//      the call reads the snapshot of the file the lookup read.
// Threading: as the connection. Failure: a Refusal (an unknown index, one that is not a
// vector index, the engine's failure).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "sql/statement.h"
#include "sql/vector/vector_scan.h"

struct sqlite3;

namespace korvane::sql {

// The column named inside "libsql_vector_idx(<column>)" of an index's SQL, unquoted;
// none when the SQL declares no such expression over a plain column.
std::optional<std::string> indexed_column(std::string_view sql);

// Finds the table and column of `index_name` into `target`, the lookup left in `pin`
// (invariant 2). None on success.
std::optional<Refusal> resolve_index(sqlite3* db, std::string_view index_name, ScanTarget& target,
                                     std::optional<Statement>& pin);

}  // namespace korvane::sql
