// vector_top_k: the exact nearest-neighbour scan behind an embedding table's vector
// index, as an eponymous table-valued function:
//
//   SELECT id, distance FROM vector_top_k(index_name, query, k)
//
// `index_name` names an index declared "CREATE INDEX ... ON <table>
// (libsql_vector_idx(<column>))" in the main schema; the scan reads that table's
// <column> on the calling connection, inside the caller's transaction, and yields the
// rowids (`id`) of the k rows nearest `query` by cosine distance (cosine_kernel.h),
// nearest first, equal distances by increasing rowid.
//
// Invariants:
//  (1) Exact: every row of the table, as the call's read snapshot holds it, is scored
//      on every call, so rows inserted or deleted by plain SQL count at once. On a
//      connection opened with the handle's vector cache (vector_cache.h) the rows are
//      scored from a snapshot in memory when its stamp equals the table's stamp in the
//      call's read snapshot (vector_versions.h); the snapshot is built from the rows
//      when it does not, unless a write transaction is open on the connection. Without
//      the cache, without a counter, or with triggers that are not ours, the rows are
//      read through the engine. Either way the hits, the distances and the refusals
//      are the same, bit for bit.
//  (2) Memory is O(k + the query): a heap of at most min(k, rows seen) hits per slice
//      of the scan (a large snapshot is scanned in up to four slices at once), and,
//      where the snapshot's sketch is read, k lower bounds per slice and the query's
//      codes; nothing is sized from k itself.
//  (3) A row whose value is not a blob of the query's length (NULL, text, another
//      dimension) fails the call naming its rowid: a nearest-neighbour answer that
//      silently left rows out would not be exact.
//  (4) A distance that is NaN (a stored NaN or infinity) ranks after every number.
//  (5) The planner is told the scan is expensive and its output small, so a join on
//      `table.rowid = id` runs the scan once, as the outer loop.
// Failures (the statement fails with the message): an argument missing, an index name
// that is not text, a query that is not a non-empty blob of float32 values, a k that
// is not a non-negative integer, an unknown index or one that is not a vector index,
// a row as in (3), and any failure of the engine while reading.
// Threading: as the connection it is registered on; the cache is shared with the
// handle's other connections and is thread-safe. A scan of a snapshot may hand slices
// to the cache's worker threads (util/worker_pool.h) and waits for them before the call
// returns; they touch only the snapshot and their own slices, never the connection.
#pragma once

#include <memory>

#include "error.h"

struct sqlite3;

namespace korvane::sql {

class VectorCache;

// `cache` may be null: every call then reads the rows.
[[nodiscard]] Status register_vector_top_k(sqlite3* db, std::shared_ptr<VectorCache> cache);

}  // namespace korvane::sql
