// VectorCache: one handle's in-memory copies of its vector-indexed tables, so that
// vector_top_k scores a table's vectors from one contiguous matrix instead of stepping
// its rows through the engine.
//
// A VectorSnapshot is immutable once built: the rowids of a table in ascending order and
// their vectors packed row after row in one 64-byte-aligned block, stamped with the
// (schema cookie, version counter) pair it was read at (vector_versions.h); a large one
// also carries a sketch of its vectors (vector_sketch.h) that lets a scan skip most
// rows. The cache keeps at most one snapshot per index name; every connection of the
// handle that was opened with it shares it (connection_setup.h).
//
// Invariants:
//  (1) A snapshot holds exactly the rows a read transaction saw when its stamp was
//      read in that same transaction; every row is a blob of one length, a positive
//      multiple of 4 (a table with any other value is never kept).
//  (2) A snapshot is served only to a read whose own stamp, table and column equal it.
//  (3) offer() keeps the newer snapshot of an index (stamps compare cookie first, then
//      counter; both only grow), and releases every snapshot whose cookie is older than
//      the newest it was given: after any schema change no later read can use them.
//  (4) Snapshots are never built from, nor offered by, a connection inside a write
//      transaction (the caller checks): what it sees may still roll back.
// Memory: one copy of a table's vectors per index per handle, plus 8 bytes of rowid
// per row and, for a sketched snapshot, a quarter of the vectors' size again; released
// when a newer schema cookie is seen, when a lookup finds the index gone (forget), and
// when the last connection of the handle closes.
// Threading: thread-safe. The lock is held only to look up or swap a pointer; readers
// scan a snapshot without it. build_mutex() lets one reader build while others wait.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sql/vector_sketch.h"
#include "util/worker_pool.h"

namespace korvane::sql {

struct VectorStamp {
  int64_t schema_cookie = 0;
  int64_t version = 0;
  auto operator<=>(const VectorStamp&) const = default;
};

class VectorSnapshot {
 public:
  // Requires: `matrix` holds rowids.size() rows of `row_bytes` each; `sketch`, when
  // given, was built from them.
  VectorSnapshot(VectorStamp stamp, std::string table, std::string column, size_t row_bytes,
                 std::vector<int64_t> rowids,
                 std::unique_ptr<std::byte[], void (*)(std::byte*)> matrix,
                 std::unique_ptr<const VectorSketch> sketch = nullptr)
      : stamp_(stamp),
        table_(std::move(table)),
        column_(std::move(column)),
        row_bytes_(row_bytes),
        rowids_(std::move(rowids)),
        matrix_(std::move(matrix)),
        sketch_(std::move(sketch)) {}

  const VectorStamp& stamp() const { return stamp_; }
  const std::string& table() const { return table_; }
  const std::string& column() const { return column_; }
  size_t rows() const { return rowids_.size(); }
  size_t row_bytes() const { return row_bytes_; }  // 0 for an empty table
  int64_t rowid(size_t row) const { return rowids_[row]; }
  std::span<const std::byte> vector(size_t row) const {
    return {matrix_.get() + row * row_bytes_, row_bytes_};
  }
  const VectorSketch* sketch() const { return sketch_.get(); }  // null when not sketched
  size_t memory_bytes() const {
    return rows() * (row_bytes_ + sizeof(int64_t)) + (sketch_ ? sketch_->memory_bytes() : 0);
  }

 private:
  VectorStamp stamp_;
  std::string table_;
  std::string column_;
  size_t row_bytes_;
  std::vector<int64_t> rowids_;
  std::unique_ptr<std::byte[], void (*)(std::byte*)> matrix_;
  std::unique_ptr<const VectorSketch> sketch_;
};

class VectorCache {
 public:
  // Helper threads of a scan: with the reader itself, four slices at once. More
  // measured slower here: four saturate the memory bus.
  static constexpr size_t kScanWorkers = 3;

  struct Stats {
    uint64_t hits = 0;    // scans served from a kept snapshot
    uint64_t builds = 0;  // snapshots built from rows
    uint64_t kept = 0;    // snapshots held now
    uint64_t bytes = 0;   // their memory (VectorSnapshot::memory_bytes)
  };

  VectorCache() = default;
  VectorCache(const VectorCache&) = delete;
  VectorCache& operator=(const VectorCache&) = delete;

  // The snapshot of `index` when it matches (invariant 2), else null.
  std::shared_ptr<const VectorSnapshot> find(std::string_view index, const VectorStamp& stamp,
                                             std::string_view table, std::string_view column);

  // Keeps `snapshot` for `index` unless a newer one is kept (invariant 3).
  void offer(std::string_view index, std::shared_ptr<const VectorSnapshot> snapshot);

  // Drops what is kept for `index` (an index that no longer exists).
  void forget(std::string_view index);

  // Held by the one reader building a snapshot, so that readers arriving at the same
  // stamp wait for it instead of reading the table again.
  std::mutex& build_mutex() { return build_mutex_; }

  // The threads that scan and sketch the snapshots' slices alongside the reader that
  // asked (worker_pool.h); started by the first scan large enough to want them.
  WorkerPool& workers() { return workers_; }

  Stats stats() const;

 private:
  mutable std::mutex mutex_;
  std::mutex build_mutex_;
  std::map<std::string, std::shared_ptr<const VectorSnapshot>, std::less<>>
      snapshots_;              // GUARDED_BY(mutex_); by index name, ASCII lower case
  int64_t newest_cookie_ = 0;  // GUARDED_BY(mutex_); the newest cookie offered
  uint64_t hits_ = 0;          // GUARDED_BY(mutex_)
  uint64_t builds_ = 0;        // GUARDED_BY(mutex_)
  WorkerPool workers_{kScanWorkers};
};

// An uninitialised block of `bytes` aligned to 64 bytes; null when `bytes` is 0.
// Throws std::bad_alloc.
std::unique_ptr<std::byte[], void (*)(std::byte*)> allocate_vector_block(size_t bytes);

}  // namespace korvane::sql
