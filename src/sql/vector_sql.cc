// The vector SQL functions and their registration.
#include "sql/vector_sql.h"

#include <sqlite3.h>

#include "sql/engine_error.h"

namespace korvane::sql {
namespace {

constexpr int kPureFunction = SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS;

// Reads none of its arguments, so its result cannot vary with the input, as the deterministic flag
// requires.
void vector_index_marker(sqlite3_context* context, int, sqlite3_value**) {
  sqlite3_result_null(context);
}

}  // namespace

Status register_vector_sql(sqlite3* db) {
  // Registered for exactly one argument, so SQL calling it with another count fails to prepare.
  const int rc = sqlite3_create_function_v2(db, "libsql_vector_idx", 1, kPureFunction, nullptr,
                                            vector_index_marker, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return fail(engine_failure(db, rc));
  return {};
}

}  // namespace korvane::sql
