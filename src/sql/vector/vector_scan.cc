// The exact scan of vector_top_k (vector_scan.h).
#include "sql/vector/vector_scan.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <limits>

#include "sql/engine_error.h"
#include "sql/statement.h"
#include "sql/vector/cosine_kernel.h"
#include "sql/vector/vector_sketch.h"
#include "util/worker_pool.h"

namespace korvane::sql {

static_assert(Refusal{}.code == SQLITE_ERROR);

namespace {

std::string row_value_text(const Statement& stmt, int column) {
  switch (stmt.column_type(column)) {
    case ColumnType::Null:
      return "NULL";
    case ColumnType::Blob:
      return "a " + std::to_string(stmt.column_blob(column).size()) + "-byte blob";
    case ColumnType::Text:
      return "a text value";
    default:
      return "a number";
  }
}

// Keeps `hit` if it is among the k nearest so far. `hits` is a max-heap under
// `nearer`: its front is the farthest hit kept.
inline void keep(std::vector<Hit>& hits, const Hit& hit, uint64_t k) {
  if (hits.size() < k) {
    hits.push_back(hit);
    std::push_heap(hits.begin(), hits.end(), nearer);
  } else if (nearer(hit, hits.front())) {
    std::pop_heap(hits.begin(), hits.end(), nearer);
    hits.back() = hit;
    std::push_heap(hits.begin(), hits.end(), nearer);
  }
}

Refusal wrong_row(const ScanTarget& target, sqlite3_int64 rowid, const std::string& held,
                  size_t query_bytes) {
  return Refusal{.message = "vector_top_k: row " + std::to_string(rowid) + " of '" + target.table +
                            "' holds " + held + " where the query has " +
                            std::to_string(query_bytes) + " bytes"};
}

// Similarity is the cosine, 1 - distance. A row whose similarity lies this far below the
// farthest kept hit's cannot enter the heap, and no rounding of the distance's double
// arithmetic (errors near 1e-16) can make it look as if it could.
constexpr double kSimilarityMargin = 1e-9;

// Scores rows of a snapshot exactly into `hits`, a heap as keep() leaves it.
//
// The square root and the division of cosine_distance cost as much as the sums, and
// nearly every row of a large scan is farther than the farthest hit kept: once the heap
// is full, a row is dropped without them when dot^2 < floor^2 * norms shows its
// similarity below `floor`, the kept hit's similarity less the margin. Only rows that
// could enter are scored exactly, so the hits are those of scoring every row. A pair
// whose float sums are not exact (cosine_kernel.h, invariant 4) skips that test: its
// distance is taken again in double, and the test's arithmetic would not describe it.
class ExactScorer {
 public:
  ExactScorer(std::span<const std::byte> query, float query_norm, uint64_t k,
              std::vector<Hit>& hits)
      : query_(query), query_norm_(query_norm), k_(k), hits_(hits) {}

  // A similarity the k hits kept all exceed by more than the margin, so that a row
  // strictly below it cannot enter; -infinity until k are kept, or when it is not
  // positive (the scorer's own test needs a positive floor, and one near -1 would meet
  // the clamp of the distance at 2).
  double floor() const { return floor_ > 0 ? floor_ : -std::numeric_limits<double>::infinity(); }

  void score(const VectorChunk& chunk, size_t row) {
    const std::span<const std::byte> vector = chunk.vector(row);
    const DotAndNorm sums = dot_and_norm(query_, vector);
    const bool exact = sums_are_exact(query_norm_, sums);
    if (floor_ > 0 && exact) {
      // With the floor positive the kept distance is below 1: a dot that is not
      // positive (distance 1 or more) cannot enter either.
      const double dot = sums.dot;
      const double scale = static_cast<double>(query_norm_) * static_cast<double>(sums.norm_b);
      if (!(dot > 0) || dot * dot < floor_ * floor_ * scale) return;
    }
    const double distance = exact ? cosine_distance(sums.dot, query_norm_, sums.norm_b)
                                  : cosine_distance(query_, vector, sums, query_norm_);
    const size_t before = hits_.size();
    const sqlite3_int64 front = hits_.empty() ? 0 : hits_.front().rowid;
    keep(hits_, {.distance = distance, .rowid = chunk.rowid(row)}, k_);
    if (hits_.size() != before || hits_.front().rowid != front) refresh_floor();
  }

 private:
  void refresh_floor() {
    floor_ = 0;
    if (hits_.size() < k_ || hits_.empty() || std::isnan(hits_.front().distance)) return;
    floor_ = (1.0 - hits_.front().distance) - kSimilarityMargin;
  }

  std::span<const std::byte> query_;
  float query_norm_;
  uint64_t k_;
  std::vector<Hit>& hits_;
  double floor_ = 0;  // when positive, the similarity a row must reach to be scored
};

// The sketch pays for itself only when it rules out most rows: k must be small beside
// the rows it is read for.
constexpr size_t kRowsPerSketchedHit = 16;

// A scan of a large snapshot is bound by memory bandwidth, which one core does not
// saturate: its chunks are split into runs of about equal rows scanned at once, each
// keeping its own k nearest, and the union of those is cut to k. The union holds the k
// nearest overall and the order is total, so the hits are the single scan's, bit for
// bit, whatever order the chunks lie in. Small tables stay on the calling thread:
// handing slices to the workers would cost more than it saves.
constexpr size_t kRowsPerSlice = 16384;

// One slice of a snapshot scan and everything it writes, sized before any slice runs,
// so that no slice allocates (a failure on a helper thread could not be reported).
struct Slice {
  size_t first = 0;  // segments [first, last) of the snapshot
  size_t last = 0;
  std::vector<Hit> hits;       // a heap as keep() leaves it; at most k (invariant 2)
  std::vector<double> lowest;  // room for the k largest lower bounds; empty: no sketch

  bool sketched() const { return !lowest.empty(); }  // k is never 0 here
};

// The live rows of `slice` into its hits.
//
// With a sketch, each row's similarity is first bounded (vector_sketch.h). Once k rows
// of the slice have been bounded, the k-th largest lower bound seen so far is a
// similarity k rows reach; so is the similarity of the farthest hit kept, once k are
// kept. A row whose upper bound is below the larger of the two is strictly farther
// than k other rows: it cannot be among the k nearest and is not scored. Two ends need
// care, because distances are clamped to [0, 2] and a clamped tie breaks by rowid: a
// floor above 1 is taken as 1 (a row below it has a positive distance, those k a
// distance of 0), and a floor of -1 or less rules nothing out. Every other row is
// scored exactly, so the hits are those of scoring every row. Dead rows are neither
// bounded nor scored. The floor only rises, so rows early in the slice are scored more
// often than later ones; the bounds are made a batch at a time, on the stack.
void scan_slice(const VectorSnapshot& snapshot, std::span<const std::byte> query, float query_norm,
                const SketchedQuery* sketched, uint64_t k, Slice& slice) {
  ExactScorer scorer(query, query_norm, k, slice.hits);
  const auto& segments = snapshot.segments();
  if (!slice.sketched()) {
    for (size_t s = slice.first; s < slice.last; ++s) {
      const VectorSegment& segment = segments[s];
      const VectorChunk& chunk = *segment.chunk;
      if (!segment.dead) {
        for (size_t row = 0; row < chunk.rows(); ++row)
          scorer.score(chunk, row);
      } else {
        for (size_t row = 0; row < chunk.rows(); ++row) {
          if (!segment.is_dead(row)) scorer.score(chunk, row);
        }
      }
    }
    return;
  }
  constexpr double kNoFloor = -std::numeric_limits<double>::infinity();
  std::vector<double>& lowest = slice.lowest;  // a min-heap of k entries once full
  size_t held = 0;
  double bound_floor = kNoFloor;  // the k-th largest lower bound, once there are k
  constexpr size_t kBatch = 256;
  std::array<float, kBatch> center;
  std::array<float, kBatch> radius;
  for (size_t s = slice.first; s < slice.last; ++s) {
    const VectorSegment& segment = segments[s];
    const VectorChunk& chunk = *segment.chunk;
    for (size_t at = 0; at < chunk.rows(); at += kBatch) {
      const size_t count = std::min(kBatch, chunk.rows() - at);
      chunk.sketch()->bound(*sketched, at, at + count, center, radius);
      for (size_t i = 0; i < count; ++i) {
        if (segment.is_dead(at + i)) continue;
        const double lower = static_cast<double>(center[i]) - static_cast<double>(radius[i]);
        if (held < lowest.size()) {
          lowest[held++] = lower;
          std::push_heap(lowest.begin(), lowest.begin() + static_cast<std::ptrdiff_t>(held),
                         std::greater<>());
          if (held == lowest.size()) bound_floor = lowest.front();
        } else if (lower > bound_floor) {
          std::pop_heap(lowest.begin(), lowest.end(), std::greater<>());
          lowest.back() = lower;
          std::push_heap(lowest.begin(), lowest.end(), std::greater<>());
          bound_floor = lowest.front();
        }
        double floor = std::max(bound_floor > -1 ? bound_floor : kNoFloor, scorer.floor());
        floor = std::min(floor, 1.0);
        const double upper = static_cast<double>(center[i]) + static_cast<double>(radius[i]);
        if (upper >= floor) scorer.score(chunk, at + i);
      }
    }
  }
}

}  // namespace

// Nearer first; NaN after every number (invariant 4); then the smaller rowid.
bool nearer(const Hit& a, const Hit& b) {
  const bool a_nan = std::isnan(a.distance);
  const bool b_nan = std::isnan(b.distance);
  if (a_nan != b_nan) return b_nan;
  if (!a_nan && a.distance != b.distance) return a.distance < b.distance;
  return a.rowid < b.rowid;
}

Refusal from_engine(const DbError& error) {
  if (const EngineError* engine = engine_error_of(error); engine != nullptr) {
    return {.code = engine->code != 0 ? engine->code : SQLITE_ERROR, .message = engine->message};
  }
  return {.message = error.message()};
}

std::string quoted_identifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    out += c;
    if (c == '"') out += '"';
  }
  out += '"';
  return out;
}

std::string select_rows_sql(const ScanTarget& target) {
  // Identifiers cannot be bound: the names come from the schema, quoted.
  return "SELECT rowid, " + quoted_identifier(target.column) + " FROM main." +
         quoted_identifier(target.table);
}

// Scores every row of the target and keeps the k nearest in `hits`, nearest first
// (invariants 1 to 4).
std::optional<Refusal> scan(sqlite3* db, const ScanTarget& target, std::span<const std::byte> query,
                            uint64_t k, std::vector<Hit>& hits) {
  auto stmt = Statement::prepare_on(db, select_rows_sql(target));
  if (!stmt) return from_engine(stmt.error());
  const float query_norm = dot_and_norm(query, query).dot;
  for (;;) {
    auto row = stmt->step();
    if (!row) return from_engine(row.error());
    if (!*row) break;
    const sqlite3_int64 rowid = stmt->column_int64(0);
    // The type first: reading a text value as a blob would relabel it.
    const bool is_blob = stmt->column_type(1) == ColumnType::Blob;
    const std::span<const uint8_t> blob =
        is_blob ? stmt->column_blob(1) : std::span<const uint8_t>();
    if (!is_blob || blob.size() != query.size()) {
      return wrong_row(target, rowid, row_value_text(*stmt, 1), query.size());
    }
    const auto vector = std::as_bytes(blob);
    const DotAndNorm sums = dot_and_norm(query, vector);
    keep(hits, {.distance = cosine_distance(query, vector, sums, query_norm), .rowid = rowid}, k);
  }
  std::sort_heap(hits.begin(), hits.end(), nearer);
  return std::nullopt;
}

// The same scan over a snapshot: the same kernel on the same bytes, so the same hits,
// distances and refusal as scan() over the rows it was read from.
std::optional<Refusal> scan_snapshot(const VectorSnapshot& snapshot, const ScanTarget& target,
                                     std::span<const std::byte> query, uint64_t k,
                                     WorkerPool& workers, std::vector<Hit>& hits) {
  const size_t rows = snapshot.rows();
  if (rows == 0) return std::nullopt;
  if (snapshot.row_bytes() != query.size()) {
    // Every row has this length (invariant 1 of vector_cache.h): the smallest rowid is
    // the row the row scan stops at.
    return wrong_row(target, snapshot.first_rowid(),
                     "a " + std::to_string(snapshot.row_bytes()) + "-byte blob", query.size());
  }
  const float query_norm = dot_and_norm(query, query).dot;
  const auto& segments = snapshot.segments();
  std::optional<SketchedQuery> sketched;
  if (snapshot.sketched() && segments.front().chunk->sketch() != nullptr) {
    sketched = segments.front().chunk->sketch()->sketch_query(query);
  }
  // Runs of whole chunks, cut where the rows (dead ones included: they are read too)
  // pass each slice's share.
  size_t stored = 0;
  for (const VectorSegment& segment : segments)
    stored += segment.chunk->rows();
  const size_t count = std::min(slices_for(rows, kRowsPerSlice, kMaxSlices), segments.size());
  std::vector<Slice> slices(count);
  size_t segment = 0;
  size_t passed = 0;
  for (size_t i = 0; i < count; ++i) {
    Slice& slice = slices[i];
    slice.first = segment;
    const size_t until = stored * (i + 1) / count;
    size_t live = 0;
    while (segment < segments.size() && (passed < until || segment == slice.first)) {
      passed += segments[segment].chunk->rows();
      live += segments[segment].live_rows();
      ++segment;
    }
    if (i + 1 == count) {
      for (; segment < segments.size(); ++segment)
        live += segments[segment].live_rows();
    }
    slice.last = segment;
    slice.hits.reserve(static_cast<size_t>(std::min<uint64_t>(k, live)));
    if (sketched && k <= live / kRowsPerSketchedHit) slice.lowest.resize(static_cast<size_t>(k));
  }
  workers.run(count, [&](size_t i) {
    scan_slice(snapshot, query, query_norm, sketched ? &*sketched : nullptr, k, slices[i]);
  });
  if (count == 1) {
    hits = std::move(slices[0].hits);
    std::sort_heap(hits.begin(), hits.end(), nearer);
    return std::nullopt;
  }
  for (const Slice& slice : slices)
    hits.insert(hits.end(), slice.hits.begin(), slice.hits.end());
  const size_t wanted = static_cast<size_t>(std::min<uint64_t>(k, hits.size()));
  std::partial_sort(hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(wanted), hits.end(),
                    nearer);
  hits.resize(wanted);
  return std::nullopt;
}

}  // namespace korvane::sql
