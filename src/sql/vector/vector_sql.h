// Our vector SQL: the functions that give the embedding tables their index and their
// search, registered on every connection the store opens (connection_setup.h), so the
// file reads and writes the same whichever connection touches it.
//
// What is registered:
//  - libsql_vector_idx(x): returns NULL. It exists so that the per-model index
//    "CREATE INDEX ... (libsql_vector_idx(embedding))" can be declared; the index's
//    name is what the search looks up, and a NULL per row keeps its B-tree tiny.
//  - vector_distance_cos(a, b): 1 - cosine similarity of two float32 blobs
//    (cosine_kernel.h): 0 identical, 1 orthogonal, 2 opposite; a zero vector on
//    either side gives 1; a NaN distance comes back as NULL. An error for an
//    argument that is not a blob (NULL included), for blobs of different lengths,
//    and for a length that is zero or not a multiple of 4.
//  - vector_top_k(index_name, query, k): the exact nearest-neighbour scan
//    (vector_top_k.h).
//
// Invariant: every function is registered deterministic and innocuous, so the schema
// may use it in an index expression and a trigger or view may call it; the table
// function only reads.
// Threading: runs on the thread that opens the connection, before it is shared.
// Failure: Engine when the engine refuses a registration.
#pragma once

#include <memory>

#include "error.h"

struct sqlite3;

namespace korvane::sql {

class VectorCache;

// `cache`: the handle's vector cache for vector_top_k, or null (a connection on another
// file, or one that should always read the rows).
[[nodiscard]] Status register_vector_sql(sqlite3* db, std::shared_ptr<VectorCache> cache);

}  // namespace korvane::sql
