// The vector SQL functions and their registration.
#include "sql/vector/vector_sql.h"

#include <sqlite3.h>

#include <cstddef>
#include <span>
#include <utility>

#include "sql/engine_error.h"
#include "sql/vector/cosine_kernel.h"
#include "sql/vector/vector_top_k.h"

namespace korvane::sql {
namespace {

// Registration puts two scalar functions on a connection, both with these flags, and then the
// table-valued search, which alone receives the cache. The distance function keeps no state: it
// checks types, then lengths, and reaches the kernel only once both blobs have passed.
constexpr int kPureFunction = SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS;

void vector_index_marker(sqlite3_context* context, int, sqlite3_value**) {
  sqlite3_result_null(context);
}

// The span borrows SQLite's own memory, so it must not outlive the callback. The pointer is
// fetched before the size because fetching it may convert the value.
std::span<const std::byte> blob_of(sqlite3_value* value) {
  const auto* data = static_cast<const std::byte*>(sqlite3_value_blob(value));
  return {data, static_cast<size_t>(sqlite3_value_bytes(value))};
}

void vector_distance_cos(sqlite3_context* context, int, sqlite3_value** argv) {
  // This comes before blob_of because SQLite would otherwise convert a number to text and hand
  // over its characters as bytes.
  if (sqlite3_value_type(argv[0]) != SQLITE_BLOB || sqlite3_value_type(argv[1]) != SQLITE_BLOB) {
    sqlite3_result_error(context, "vector_distance_cos: both arguments must be float32 blobs", -1);
    return;
  }
  const std::span<const std::byte> a = blob_of(argv[0]);
  const std::span<const std::byte> b = blob_of(argv[1]);
  if (a.size() != b.size()) {
    sqlite3_result_error(context, "vector_distance_cos: the vectors differ in length", -1);
    return;
  }
  // The lengths are equal by now, so testing a covers b too: 12 bytes pass as three floats, 10 are
  // refused.
  if (a.empty() || a.size() % sizeof(float) != 0) {
    sqlite3_result_error(
        context, "vector_distance_cos: a vector's length must be a positive multiple of 4 bytes",
        -1);
    return;
  }
  // dot_and_norm's symmetry (invariant 2 of cosine_kernel.h): the same number as the
  // top-k scan gives this pair.
  const DotAndNorm sums = dot_and_norm(a, b);
  // A vector's dot product with itself is its squared norm: (3, 4) gives 25.
  const float norm_a = dot_and_norm(a, a).dot;
  sqlite3_result_double(context, cosine_distance(a, b, sums, norm_a));
}

}  // namespace

Status register_vector_sql(sqlite3* db, std::shared_ptr<VectorCache> cache) {
  int rc = sqlite3_create_function_v2(db, "libsql_vector_idx", 1, kPureFunction, nullptr,
                                      vector_index_marker, nullptr, nullptr, nullptr);
  // Stopping at the first failure keeps rc and the connection's error state about the same call.
  if (rc == SQLITE_OK) {
    rc = sqlite3_create_function_v2(db, "vector_distance_cos", 2, kPureFunction, nullptr,
                                    vector_distance_cos, nullptr, nullptr, nullptr);
  }
  if (rc != SQLITE_OK) return fail(engine_failure(db, rc));
  return register_vector_top_k(db, std::move(cache));
}

}  // namespace korvane::sql
