// The exact scan of vector_top_k (vector_top_k.h): the k nearest rows of an embedding
// table by cosine distance, read through the engine or scored from a snapshot of the
// vector cache, and what a scan reports.
//
// Invariants (numbered as vector_top_k.h's, which they implement):
//  (1) Exact: every row is scored, or ruled out by a bound that no rounding can break, so
//      a scan of a snapshot yields the hits, distances and refusals of a scan of the rows
//      it was read from, bit for bit.
//  (2) Memory is O(k + the query) per slice of a scan; nothing is sized from k itself.
//  (3) A row that is not a blob of the query's length fails the scan naming its rowid.
//  (4) A NaN distance ranks after every number; equal distances by increasing rowid.
// Threading: as the connection; a scan of a snapshot may hand slices to the cache's
// worker threads and waits for them, which touch only the snapshot and their slices.
// Failure: a Refusal (the message and the engine's code) for the statement to fail with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "sql/vector/vector_cache.h"

struct sqlite3;

namespace korvane {
class WorkerPool;
}

namespace korvane::sql {

// One row a scan keeps.
struct Hit {
  double distance;
  int64_t rowid;
};

// Nearer first; NaN after every number (invariant 4); then the smaller rowid.
bool nearer(const Hit& a, const Hit& b);

// The failure a scan reports: the text for the statement's error, and the code.
struct Refusal {
  int code = 1;  // SQLITE_ERROR, the engine's generic failure
  std::string message;
};

// `error` as a refusal: an engine failure keeps its code.
Refusal from_engine(const DbError& error);

// The table and the column an index scores.
struct ScanTarget {
  std::string table;
  std::string column;
};

// `name` as a quoted identifier, its quotes doubled: identifiers cannot be bound.
std::string quoted_identifier(std::string_view name);

// "SELECT rowid, <column> FROM main.<table>", the names quoted.
std::string select_rows_sql(const ScanTarget& target);

// Runs of about this many rows are scanned at once, up to kMaxSlices of them.
inline constexpr size_t kMaxSlices = VectorCache::kScanWorkers + 1;

// Scores every row of the target through the engine and keeps the k nearest in `hits`,
// nearest first (invariants 1 to 4). Requires: k > 0, `hits` empty.
std::optional<Refusal> scan(sqlite3* db, const ScanTarget& target, std::span<const std::byte> query,
                            uint64_t k, std::vector<Hit>& hits);

// The same scan over a snapshot of the target: the same kernel on the same bytes, so the
// same hits, distances and refusal as scan() over the rows it was read from.
std::optional<Refusal> scan_snapshot(const VectorSnapshot& snapshot, const ScanTarget& target,
                                     std::span<const std::byte> query, uint64_t k,
                                     WorkerPool& workers, std::vector<Hit>& hits);

}  // namespace korvane::sql
