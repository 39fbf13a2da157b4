// The snapshot vector_top_k scores a table from (vector_table_snapshot.h).
#include "sql/vector/vector_table_snapshot.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "sql/statement.h"
#include "sql/vector/vector_sketch.h"
#include "sql/vector/vector_versions.h"
#include "util/enum_index.h"
#include "util/worker_pool.h"

namespace korvane::sql {
namespace {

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

}  // namespace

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

}  // namespace korvane::sql
