// Our vector SQL: the functions that give the embedding tables their index and their
// search, registered on every connection the store opens (connection_setup.h), so the
// file reads and writes the same whichever connection touches it.
//
// What is registered:
//  - libsql_vector_idx(x): returns NULL. It exists so that the per-model index
//    "CREATE INDEX ... (libsql_vector_idx(embedding))" can be declared; the index's
//    name is what the search looks up, and a NULL per row keeps its B-tree tiny.
//
// Invariant: every function is registered deterministic and innocuous, so the schema
// may use it in an index expression and a trigger or view may call it.
// Threading: runs on the thread that opens the connection, before it is shared.
// Failure: Engine when the engine refuses a registration.
#pragma once

#include "error.h"

struct sqlite3;

namespace korvane::sql {

[[nodiscard]] Status register_vector_sql(sqlite3* db);

}  // namespace korvane::sql
