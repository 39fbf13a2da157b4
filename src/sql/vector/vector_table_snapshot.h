// The snapshot vector_top_k scores a table from (vector_cache.h): found in the handle's
// cache, followed from the kept one through the table's change log, or built from the
// rows, in the call's own read transaction.
//
// Invariants (vector_cache.h's, which this keeps):
//  (4) No snapshot is made or used while a write transaction is open on the connection:
//      its rows are not yet the file's.
//  (7) At a kept snapshot's own schema cookie its table's triggers are the ones it was
//      made under, so a logged snapshot is followed without reading the triggers again.
// Threading: as the connection; the cache is thread-safe, and one build at a time runs
// under its build mutex. Failure: none: null tells the caller to read the rows instead.
#pragma once

#include <memory>
#include <string_view>

#include "sql/vector/vector_cache.h"
#include "sql/vector/vector_scan.h"

struct sqlite3;

namespace korvane::sql {

// The snapshot to scan for the target, from the cache, followed from the kept one
// through the change log, or built now; null when the rows must be read instead: a
// write transaction is open on the connection (invariant 4 of vector_cache.h), the
// table keeps no counter or its triggers are not ours, or the table holds a value no
// snapshot can (the row scan reports it).
std::shared_ptr<const VectorSnapshot> snapshot_for(sqlite3* db, VectorCache& cache,
                                                   std::string_view index,
                                                   const ScanTarget& target);

}  // namespace korvane::sql
