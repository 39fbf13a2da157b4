// vector_top_k: the module's callbacks, the index lookup and the scan.
//
// The engine owns the table and cursor objects between our callbacks: they are made
// by make_unique, handed over with release() and taken back into a unique_ptr by the
// callback that ends them (xDisconnect, xClose). No callback lets an exception reach
// the engine; an allocation failure comes back as SQLITE_NOMEM.
#include "sql/vector_top_k.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sql/cosine_kernel.h"
#include "sql/engine_error.h"
#include "sql/statement.h"
#include "sql/vector_cache.h"
#include "sql/vector_sketch.h"
#include "sql/vector_versions.h"
#include "util/enum_index.h"
#include "util/worker_pool.h"

namespace korvane::sql {
namespace {

// The declared shape; the three arguments are the hidden columns, in call order.
constexpr const char* kShape =
    "CREATE TABLE x(id INTEGER, distance REAL, index_name HIDDEN, query HIDDEN, k HIDDEN)";
enum Column : int { kId = 0, kDistance = 1, kIndexName = 2, kQuery = 3, kK = 4 };
constexpr int kArgumentCount = 3;
constexpr int kFirstArgument = kIndexName;

// The index and its SQL; names compare as the engine compares identifiers.
constexpr std::string_view kIndexLookupSql =
    "SELECT tbl_name, sql FROM main.sqlite_master "
    "WHERE type = 'index' AND name = ?1 COLLATE NOCASE";
enum class LookupColumn : int { kTable = 0, kSql = 1 };
constexpr std::string_view kMarker = "libsql_vector_idx";

// What the planner is told (invariant 5): a full scan's worth of work, a handful of
// rows out.
constexpr double kScanCost = 1e6;
constexpr sqlite3_int64 kEstimatedRows = 25;

struct Hit {
  double distance;
  sqlite3_int64 rowid;
};

// Nearer first; NaN after every number (invariant 4); then the smaller rowid.
bool nearer(const Hit& a, const Hit& b) {
  const bool a_nan = std::isnan(a.distance);
  const bool b_nan = std::isnan(b.distance);
  if (a_nan != b_nan) return b_nan;
  if (!a_nan && a.distance != b.distance) return a.distance < b.distance;
  return a.rowid < b.rowid;
}

// What the module is registered with: the handle's cache, or none.
struct ModuleData {
  std::shared_ptr<VectorCache> cache;
};

struct TopKTable : sqlite3_vtab {
  sqlite3* db = nullptr;               // the connection the table is registered on; borrowed
  std::shared_ptr<VectorCache> cache;  // null: every call reads the rows
};

struct TopKCursor : sqlite3_vtab_cursor {
  std::vector<Hit> hits;  // nearest first after xFilter; at most k (invariant 2)
  size_t at = 0;          // the current hit
  std::string index_name;
  std::vector<std::byte> query;
  sqlite3_int64 k = 0;
};

// The failure a callback reports: the text for the statement's error, and the code.
struct Refusal {
  int code = SQLITE_ERROR;
  std::string message;
};

Refusal from_engine(const DbError& error) {
  if (const EngineError* engine = engine_error_of(error); engine != nullptr) {
    return {.code = engine->code != 0 ? engine->code : SQLITE_ERROR, .message = engine->message};
  }
  return {.message = error.message()};
}

int report(sqlite3_vtab* table, const Refusal& refusal) {
  sqlite3_free(table->zErrMsg);
  table->zErrMsg =
      sqlite3_mprintf("%.*s", static_cast<int>(refusal.message.size()), refusal.message.data());
  return refusal.code;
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

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

bool is_identifier_char(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '$' || byte >= 0x80;
}

size_t find_ascii_nocase(std::string_view text, std::string_view needle, size_t from) {
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  for (size_t i = from; i + needle.size() <= text.size(); ++i) {
    bool same = true;
    for (size_t j = 0; j < needle.size() && same; ++j)
      same = lower(text[i + j]) == needle[j];
    if (same) return i;
  }
  return std::string_view::npos;
}

// The column named inside "libsql_vector_idx(<column>)" of an index's SQL, unquoted;
// none when the SQL declares no such expression over a plain column.
std::optional<std::string> indexed_column(std::string_view sql) {
  for (size_t found = find_ascii_nocase(sql, kMarker, 0); found != std::string_view::npos;
       found = find_ascii_nocase(sql, kMarker, found + 1)) {
    size_t i = found + kMarker.size();
    while (i < sql.size() && is_space(sql[i]))
      ++i;
    if (i >= sql.size() || sql[i] != '(') continue;
    ++i;
    while (i < sql.size() && is_space(sql[i]))
      ++i;
    if (i >= sql.size()) return std::nullopt;
    std::string column;
    const char open = sql[i];
    if (open == '"' || open == '`' || open == '[') {
      const char close = open == '[' ? ']' : open;
      for (++i; i < sql.size(); ++i) {
        if (sql[i] != close) {
          column += sql[i];
        } else if (close != ']' && i + 1 < sql.size() && sql[i + 1] == close) {
          column += close;  // a doubled quote stands for one
          ++i;
        } else {
          break;
        }
      }
      if (i >= sql.size()) return std::nullopt;
      ++i;
    } else {
      while (i < sql.size() && is_identifier_char(sql[i]))
        column += sql[i++];
    }
    while (i < sql.size() && is_space(sql[i]))
      ++i;
    if (column.empty() || i >= sql.size() || sql[i] != ')') continue;
    return column;
  }
  return std::nullopt;
}

struct ScanTarget {
  std::string table;
  std::string column;
};

// Finds the table and column of `index_name`. The lookup statement is left in `pin`
// stepped on its row: while it lives the connection's read transaction stays open, so
// when the caller runs in autocommit every later statement of the call (the counter,
// the rows) reads the same snapshot of the file as the lookup did.
std::optional<Refusal> resolve_index(sqlite3* db, std::string_view index_name, ScanTarget& target,
                                     std::optional<Statement>& pin) {
  auto prepared = Statement::prepare_on(db, kIndexLookupSql);
  if (!prepared) return from_engine(prepared.error());
  Statement* stmt = &pin.emplace(std::move(*prepared));
  if (auto bound = stmt->bind_text(1, index_name); !bound) return from_engine(bound.error());
  auto row = stmt->step();
  if (!row) return from_engine(row.error());
  if (!*row) {
    return Refusal{.message = "vector_top_k: no index named '" + std::string(index_name) + "'"};
  }
  target.table = stmt->column_string(static_cast<int>(LookupColumn::kTable));
  std::optional<std::string> column;
  if (stmt->column_type(static_cast<int>(LookupColumn::kSql)) == ColumnType::Text) {
    column = indexed_column(stmt->column_text(static_cast<int>(LookupColumn::kSql)));
  }
  if (!column) {
    return Refusal{.message = "vector_top_k: index '" + std::string(index_name) +
                              "' is not a vector index (no libsql_vector_idx(column))"};
  }
  target.column = std::move(*column);
  return std::nullopt;
}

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

std::string select_rows_sql(const ScanTarget& target) {
  // Identifiers cannot be bound: the names come from the schema, quoted.
  return "SELECT rowid, " + quoted_identifier(target.column) + " FROM main." +
         quoted_identifier(target.table);
}

Refusal wrong_row(const ScanTarget& target, sqlite3_int64 rowid, const std::string& held,
                  size_t query_bytes) {
  return Refusal{.message = "vector_top_k: row " + std::to_string(rowid) + " of '" + target.table +
                            "' holds " + held + " where the query has " +
                            std::to_string(query_bytes) + " bytes"};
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
constexpr size_t kMaxSlices = VectorCache::kScanWorkers + 1;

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

// ---- the snapshot of a table (vector_cache.h) ----

// The stamp of `table` in the current read snapshot; none when the file keeps no
// counter for it (no side table, no row) or the read fails (the row scan will say why).
std::optional<VectorStamp> read_stamp(sqlite3* db, std::string_view table) {
  auto stmt = Statement::prepare_on(db, kVectorVersionReadSql);
  if (!stmt) return std::nullopt;
  if (!stmt->bind_text(1, table)) return std::nullopt;
  auto row = stmt->step();
  if (!row || !*row) return std::nullopt;
  using enum VectorVersionReadColumn;
  if (stmt->column_type(index_of(version)) != ColumnType::Integer) return std::nullopt;
  return VectorStamp{.schema_cookie = stmt->column_int64(index_of(schema_version)),
                     .version = stmt->column_int64(index_of(version))};
}

// What the triggers on a table let the scan trust; none when they cannot be read.
VectorCounter counter_kept(sqlite3* db, std::string_view table) {
  auto stmt = Statement::prepare_on(db, kVectorTriggersSql);
  if (!stmt) return VectorCounter::kNone;
  return vector_counter_of(*stmt, table).value_or(VectorCounter::kNone);
}

// Reads every row of the target into a snapshot stamped `stamp`, in chunks, marked
// `logged` when the table's triggers keep the change log; null when a row is not a blob
// of the first row's length (the row scan then reports it) or a read fails. Throws
// std::bad_alloc.
std::shared_ptr<const VectorSnapshot> build_snapshot(sqlite3* db, const ScanTarget& target,
                                                     const VectorStamp& stamp, bool logged,
                                                     WorkerPool& workers) {
  auto count =
      Statement::prepare_on(db, "SELECT count(*) FROM main." + quoted_identifier(target.table));
  if (!count) return nullptr;
  auto counted = count->step();
  if (!counted || !*counted) return nullptr;
  const auto expected = static_cast<size_t>(std::max<int64_t>(count->column_int64(0), 0));

  auto stmt = Statement::prepare_on(db, select_rows_sql(target));
  if (!stmt) return nullptr;
  struct Pending {
    std::vector<int64_t> rowids;
    VectorBlock block{nullptr, nullptr};
    size_t room = 0;  // rows the block holds
  };
  std::vector<Pending> pending;
  size_t row_bytes = 0;
  size_t capacity = 0;  // rows of a chunk
  size_t total = 0;
  for (;;) {
    auto row = stmt->step();
    if (!row) return nullptr;
    if (!*row) break;
    if (stmt->column_type(1) != ColumnType::Blob) return nullptr;
    const std::span<const uint8_t> blob = stmt->column_blob(1);
    if (total == 0) {
      row_bytes = blob.size();
      if (row_bytes == 0 || row_bytes % sizeof(float) != 0) return nullptr;
      capacity = vector_chunk_rows(row_bytes);
    }
    if (blob.size() != row_bytes) return nullptr;
    if (pending.empty() || pending.back().rowids.size() == capacity) {
      // The count read in this same snapshot sizes the last chunk; a row beyond it (it
      // cannot be, in one snapshot) would only start another.
      const size_t rows = std::clamp<size_t>(expected - std::min(expected, total), 1, capacity);
      Pending& next = pending.emplace_back();
      next.rowids.reserve(rows);
      next.block = allocate_vector_block(rows * row_bytes);
      next.room = rows;
    }
    Pending& last = pending.back();
    if (last.rowids.size() == last.room) {
      // Only past the count: grow this chunk's block to the full chunk.
      VectorBlock larger = allocate_vector_block(capacity * row_bytes);
      std::memcpy(larger.get(), last.block.get(), last.rowids.size() * row_bytes);
      last.block = std::move(larger);
      last.room = capacity;
    }
    std::memcpy(last.block.get() + last.rowids.size() * row_bytes, blob.data(), row_bytes);
    last.rowids.push_back(stmt->column_int64(0));
    ++total;
  }
  const bool sketched = total >= VectorSnapshot::kMinSketchedRows &&
                        row_bytes / sizeof(float) <= VectorSketch::kMaxDimension;
  std::vector<VectorSegment> segments(pending.size());
  // The chunks are sketched on several cores at once; an allocation failure there is
  // carried back to this thread.
  const size_t slices = slices_for(total, 8192, kMaxSlices);
  std::vector<char> short_of_memory(slices, 0);
  workers.run(slices, [&](size_t i) {
    try {
      for (size_t c = pending.size() * i / slices; c < pending.size() * (i + 1) / slices; ++c) {
        segments[c].chunk = make_vector_chunk(row_bytes, std::move(pending[c].rowids),
                                              std::move(pending[c].block), sketched, workers);
      }
    } catch (const std::bad_alloc&) {
      short_of_memory[i] = 1;
    }
  });
  if (std::find(short_of_memory.begin(), short_of_memory.end(), 1) != short_of_memory.end()) {
    throw std::bad_alloc();
  }
  return std::make_shared<const VectorSnapshot>(stamp, target.table, target.column, row_bytes,
                                                std::move(segments), sketched, logged);
}

// The rows the change log names for (from, to] of `table`, as the table holds them in
// this read snapshot; none when the log cannot be read or a row is not a blob of
// `row_bytes` (0: any one length that is a positive multiple of 4, set from the first):
// the caller then builds from the rows.
std::optional<VectorChanges> read_changes(sqlite3* db, const ScanTarget& target, int64_t from,
                                          int64_t to, size_t& row_bytes) {
  auto log = Statement::prepare_on(db, kVectorChangesReadSql);
  if (!log) return std::nullopt;
  if (!log->bind_text(1, target.table) || !log->bind_int64(2, from) || !log->bind_int64(3, to)) {
    return std::nullopt;
  }
  // The full build's own text, so that a build and a follow read the same column.
  auto read = Statement::prepare_on(db, select_rows_sql(target) + " WHERE rowid = ?1");
  if (!read) return std::nullopt;
  VectorChanges changes;
  for (;;) {
    auto row = log->step();
    if (!row) return std::nullopt;
    if (!*row) break;
    const int64_t rowid = log->column_int64(0);
    changes.touched.push_back(rowid);
    read->reset();
    if (!read->bind_int64(1, rowid)) return std::nullopt;
    auto found = read->step();
    if (!found) return std::nullopt;
    if (!*found) continue;  // gone
    if (read->column_type(1) != ColumnType::Blob) return std::nullopt;
    const std::span<const uint8_t> blob = read->column_blob(1);
    if (row_bytes == 0) {
      if (blob.empty() || blob.size() % sizeof(float) != 0) return std::nullopt;
      row_bytes = blob.size();
    }
    if (blob.size() != row_bytes) return std::nullopt;
    changes.present.push_back(rowid);
    const auto* bytes = reinterpret_cast<const std::byte*>(blob.data());
    changes.vectors.insert(changes.vectors.end(), bytes, bytes + blob.size());
  }
  return changes;
}

// The snapshot `kept` for the index brought to `stamp` through the change log; null
// when it cannot be: none kept, another schema or target, a kept one newer than the read
// (its log entries are not visible here), or one further behind than the log reaches.
// Requires: the table's triggers keep the log.
std::shared_ptr<const VectorSnapshot> follow_changes(sqlite3* db, WorkerPool& workers,
                                                     const VectorSnapshot* kept,
                                                     const ScanTarget& target,
                                                     const VectorStamp& stamp) {
  if (kept == nullptr || kept->stamp().schema_cookie != stamp.schema_cookie ||
      kept->stamp().version >= stamp.version ||
      stamp.version - kept->stamp().version > kVectorChangeWindow ||
      kept->table() != target.table || kept->column() != target.column) {
    return nullptr;
  }
  size_t row_bytes = kept->row_bytes();
  auto changes = read_changes(db, target, kept->stamp().version, stamp.version, row_bytes);
  if (!changes) return nullptr;
  return kept->with_changes(stamp, *changes, row_bytes, workers);
}

// The snapshot to scan for the target, from the cache, followed from the kept one
// through the change log, or built now; null when the rows must be read instead: a
// write transaction is open on the connection (invariant 4 of vector_cache.h), the
// table keeps no counter or its triggers are not ours, or the table holds a value no
// snapshot can (the row scan reports it).
std::shared_ptr<const VectorSnapshot> snapshot_for(sqlite3* db, VectorCache& cache,
                                                   std::string_view index,
                                                   const ScanTarget& target) {
  if (sqlite3_txn_state(db, "main") == SQLITE_TXN_WRITE) return nullptr;
  const std::optional<VectorStamp> stamp = read_stamp(db, target.table);
  if (!stamp) return nullptr;
  if (auto kept = cache.find(index, *stamp, target.table, target.column)) return kept;
  std::lock_guard building(cache.build_mutex());
  if (auto kept = cache.find(index, *stamp, target.table, target.column)) return kept;
  const auto latest = cache.latest(index);
  // Invariant 7 of vector_cache.h: at the kept snapshot's own cookie its table's
  // triggers are the ones it was made under.
  const bool logged_before = latest && latest->logged() &&
                             latest->stamp().schema_cookie == stamp->schema_cookie &&
                             latest->table() == target.table;
  const VectorCounter counter =
      logged_before ? VectorCounter::kLogged : counter_kept(db, target.table);
  if (counter == VectorCounter::kNone) return nullptr;
  try {
    if (counter == VectorCounter::kLogged) {
      if (auto followed = follow_changes(db, cache.workers(), latest.get(), target, *stamp)) {
        cache.offer(index, followed, true);
        return followed;
      }
    }
    auto built =
        build_snapshot(db, target, *stamp, counter == VectorCounter::kLogged, cache.workers());
    if (built) cache.offer(index, built);
    return built;
  } catch (const std::bad_alloc&) {
    return nullptr;  // short of memory: the row scan needs none
  }
}

// ---- the module's callbacks ----

int connect(sqlite3* db, void* aux, int, const char* const*, sqlite3_vtab** out, char**) {
  *out = nullptr;
  if (int rc = sqlite3_declare_vtab(db, kShape); rc != SQLITE_OK) return rc;
  // It only reads, so a view or trigger may use it whatever trusted_schema says.
  sqlite3_vtab_config(db, SQLITE_VTAB_INNOCUOUS);
  try {
    auto table = std::make_unique<TopKTable>();
    table->db = db;
    if (aux != nullptr) table->cache = static_cast<ModuleData*>(aux)->cache;
    *out = table.release();
  } catch (const std::bad_alloc&) {
    return SQLITE_NOMEM;
  }
  return SQLITE_OK;
}

int disconnect(sqlite3_vtab* table) {
  std::unique_ptr<TopKTable> owned(static_cast<TopKTable*>(table));
  return SQLITE_OK;
}

int best_index(sqlite3_vtab* table, sqlite3_index_info* info) {
  int usable[kArgumentCount] = {-1, -1, -1};
  bool seen[kArgumentCount] = {false, false, false};
  for (int i = 0; i < info->nConstraint; ++i) {
    const auto& constraint = info->aConstraint[i];
    const int argument = constraint.iColumn - kFirstArgument;
    if (argument < 0 || argument >= kArgumentCount) continue;
    if (constraint.op != SQLITE_INDEX_CONSTRAINT_EQ) continue;
    seen[argument] = true;
    if (constraint.usable) usable[argument] = i;
  }
  for (int argument = 0; argument < kArgumentCount; ++argument) {
    if (usable[argument] >= 0) continue;
    // Present but not yet usable: another join order supplies it.
    if (seen[argument]) return SQLITE_CONSTRAINT;
    return report(table, {.message = "vector_top_k takes three arguments: the index name, the "
                                     "query vector and k"});
  }
  for (int argument = 0; argument < kArgumentCount; ++argument) {
    auto& usage = info->aConstraintUsage[usable[argument]];
    usage.argvIndex = argument + 1;
    usage.omit = 1;
  }
  info->idxNum = 1;
  info->estimatedCost = kScanCost;
  info->estimatedRows = kEstimatedRows;
  return SQLITE_OK;
}

int open_cursor(sqlite3_vtab*, sqlite3_vtab_cursor** out) {
  *out = nullptr;
  try {
    *out = std::make_unique<TopKCursor>().release();
  } catch (const std::bad_alloc&) {
    return SQLITE_NOMEM;
  }
  return SQLITE_OK;
}

int close_cursor(sqlite3_vtab_cursor* cursor) {
  std::unique_ptr<TopKCursor> owned(static_cast<TopKCursor*>(cursor));
  return SQLITE_OK;
}

std::optional<Refusal> run_filter(TopKCursor& cursor, const TopKTable& table, int argc,
                                  sqlite3_value** argv) {
  sqlite3* db = table.db;
  cursor.hits.clear();
  cursor.at = 0;
  if (argc != kArgumentCount) {
    return Refusal{.message =
                       "vector_top_k takes three arguments: the index name, the query "
                       "vector and k"};
  }
  if (sqlite3_value_type(argv[0]) != SQLITE_TEXT) {
    return Refusal{.message = "vector_top_k: the index name must be text"};
  }
  const auto* name = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  cursor.index_name.assign(name != nullptr ? name : "",
                           static_cast<size_t>(sqlite3_value_bytes(argv[0])));
  const int query_bytes = sqlite3_value_bytes(argv[1]);
  if (sqlite3_value_type(argv[1]) != SQLITE_BLOB || query_bytes == 0 ||
      query_bytes % static_cast<int>(sizeof(float)) != 0) {
    return Refusal{.message =
                       "vector_top_k: the query must be a non-empty blob of float32 values "
                       "(a multiple of 4 bytes)"};
  }
  const auto* query = static_cast<const std::byte*>(sqlite3_value_blob(argv[1]));
  cursor.query.assign(query, query + query_bytes);
  if (sqlite3_value_type(argv[2]) != SQLITE_INTEGER || sqlite3_value_int64(argv[2]) < 0) {
    return Refusal{.message = "vector_top_k: k must be a non-negative integer"};
  }
  cursor.k = sqlite3_value_int64(argv[2]);
  ScanTarget target;
  std::optional<Statement> pin;  // holds the call's read snapshot (resolve_index)
  if (auto refused = resolve_index(db, cursor.index_name, target, pin)) {
    if (table.cache) table.cache->forget(cursor.index_name);
    return refused;
  }
  if (cursor.k == 0) return std::nullopt;
  const auto k = static_cast<uint64_t>(cursor.k);
  if (table.cache) {
    if (auto snapshot = snapshot_for(db, *table.cache, cursor.index_name, target)) {
      return scan_snapshot(*snapshot, target, cursor.query, k, table.cache->workers(), cursor.hits);
    }
  }
  return scan(db, target, cursor.query, k, cursor.hits);
}

int filter(sqlite3_vtab_cursor* base, int, const char*, int argc, sqlite3_value** argv) {
  auto& cursor = *static_cast<TopKCursor*>(base);
  auto& table = *static_cast<TopKTable*>(base->pVtab);
  try {
    if (auto refused = run_filter(cursor, table, argc, argv)) {
      cursor.hits.clear();
      return report(&table, *refused);
    }
  } catch (const std::bad_alloc&) {
    cursor.hits.clear();
    return SQLITE_NOMEM;
  }
  return SQLITE_OK;
}

int next(sqlite3_vtab_cursor* base) {
  ++static_cast<TopKCursor*>(base)->at;
  return SQLITE_OK;
}

int eof(sqlite3_vtab_cursor* base) {
  const auto& cursor = *static_cast<TopKCursor*>(base);
  return cursor.at >= cursor.hits.size() ? 1 : 0;
}

int column(sqlite3_vtab_cursor* base, sqlite3_context* context, int index) {
  const auto& cursor = *static_cast<TopKCursor*>(base);
  const Hit& hit = cursor.hits[cursor.at];
  switch (index) {
    case kId:
      sqlite3_result_int64(context, hit.rowid);
      break;
    case kDistance:
      sqlite3_result_double(context, hit.distance);  // the engine turns NaN into NULL
      break;
    case kIndexName:
      sqlite3_result_text64(context, cursor.index_name.data(), cursor.index_name.size(),
                            SQLITE_TRANSIENT, SQLITE_UTF8);
      break;
    case kQuery:
      sqlite3_result_blob64(context, cursor.query.data(), cursor.query.size(), SQLITE_TRANSIENT);
      break;
    case kK:
      sqlite3_result_int64(context, cursor.k);
      break;
    default:
      sqlite3_result_null(context);
      break;
  }
  return SQLITE_OK;
}

int rowid(sqlite3_vtab_cursor* base, sqlite3_int64* out) {
  const auto& cursor = *static_cast<TopKCursor*>(base);
  *out = cursor.hits[cursor.at].rowid;
  return SQLITE_OK;
}

// Eponymous only: no xCreate, so "CREATE VIRTUAL TABLE ... USING vector_top_k" is refused.
const sqlite3_module kModule = {
    .iVersion = 0,
    .xCreate = nullptr,
    .xConnect = connect,
    .xBestIndex = best_index,
    .xDisconnect = disconnect,
    .xDestroy = nullptr,
    .xOpen = open_cursor,
    .xClose = close_cursor,
    .xFilter = filter,
    .xNext = next,
    .xEof = eof,
    .xColumn = column,
    .xRowid = rowid,
};

void destroy_module_data(void* data) {
  std::unique_ptr<ModuleData> owned(static_cast<ModuleData*>(data));
}

}  // namespace

Status register_vector_top_k(sqlite3* db, std::shared_ptr<VectorCache> cache) {
  std::unique_ptr<ModuleData> data;
  if (cache) data = std::make_unique<ModuleData>(ModuleData{std::move(cache)});
  // The engine owns the data from here, and frees it with the module (on failure too).
  const int rc =
      sqlite3_create_module_v2(db, "vector_top_k", &kModule, data.release(), destroy_module_data);
  if (rc != SQLITE_OK) return fail(engine_failure(db, rc));
  return {};
}

}  // namespace korvane::sql
