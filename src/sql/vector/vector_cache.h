// VectorCache: one handle's in-memory copies of its vector-indexed tables, so that
// vector_top_k scores a table's vectors from memory instead of stepping its rows
// through the engine; and how a copy follows writes without reading the table again.
//
// A VectorSnapshot is immutable once made: the live rows of a table, held in chunks
// (VectorChunk: up to a huge page of vectors, rowids ascending, and their sketch when
// the copy is sketched, vector_sketch.h), each seen through the snapshot's mask of the
// rows that died since the chunk was made; stamped with the (schema cookie, version
// counter) pair it was read at (vector_versions.h). Chunks are shared between
// snapshots: a write of r rows makes a new snapshot (with_changes) that marks the old
// rows dead (a copied mask of a bit per row of each chunk touched) and adds the new
// ones in a new chunk, so its cost follows r and the number of chunks, never the
// table's size. A reader holding the older snapshot keeps reading it unchanged. The
// cache keeps at most one snapshot per index name; every connection of the handle that
// was opened with it shares it (connection_setup.h).
//
// Invariants:
//  (1) A snapshot holds exactly the rows a read transaction saw when its stamp was
//      read in that same transaction (built from them, or from an older snapshot and
//      every row the change log named since, read again in that transaction); every
//      row is a blob of one length, a positive multiple of 4 (a table with any other
//      value is never kept). Each live rowid is in exactly one chunk, live once.
//  (2) A snapshot is served only to a read whose own stamp, table and column equal it.
//  (3) offer() keeps the newest snapshot of an index first (stamps compare cookie
//      first, then counter; both only grow), and releases every snapshot whose cookie is
//      older than the newest it was given: after any schema change no later read can
//      use them.
//  (4) Snapshots are never built from, nor offered by, a connection inside a write
//      transaction (the caller checks): what it sees may still roll back.
//  (5) Bounded: a chunk more than half dead is copied without its dead rows (or
//      dropped), small chunks of recent writes are merged in sizes that double (each
//      row is copied O(log chunk) times), and a snapshot with more chunks than twice
//      its live rows need is laid out again; so memory stays within about twice the
//      live rows' and a scan reads no more.
//  (6) Besides the newest, an index keeps the two older snapshots used last (chunks
//      are shared, so they cost little more): a reader that holds an older read
//      transaction is served its own snapshot again instead of reading the table.
//  (7) A snapshot records whether its table's triggers kept the change log when it
//      was made. Triggers change only with the schema, which moves the cookie: a read
//      at the same cookie may follow it without reading the triggers again.
// Memory: per live row its vector and 8 bytes of rowid, a quarter of the vector again
// when sketched, up to the dead rows of (5), and a bit per row per snapshot; released
// when a newer schema cookie is seen, when a lookup finds the index gone (forget), and
// when the last connection of the handle closes and the last reader lets go.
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

#include "sql/vector/vector_sketch.h"
#include "util/worker_pool.h"

namespace korvane::sql {

struct VectorStamp {
  int64_t schema_cookie = 0;
  int64_t version = 0;
  auto operator<=>(const VectorStamp&) const = default;
};

using VectorBlock = std::unique_ptr<std::byte[], void (*)(std::byte*)>;

// Rows in ascending rowid order, their vectors packed row after row in one 64-byte
// aligned block, and their sketch when the copy is sketched. Immutable.
class VectorChunk {
 public:
  // Requires: `matrix` holds rowids.size() > 0 rows of `row_bytes` each, rowids
  // ascending; `sketch`, when given, was made from them.
  VectorChunk(size_t row_bytes, std::vector<int64_t> rowids, VectorBlock matrix,
              std::unique_ptr<const VectorSketch> sketch)
      : row_bytes_(row_bytes),
        rowids_(std::move(rowids)),
        matrix_(std::move(matrix)),
        sketch_(std::move(sketch)) {}

  size_t rows() const { return rowids_.size(); }
  int64_t rowid(size_t row) const { return rowids_[row]; }
  int64_t first_rowid() const { return rowids_.front(); }
  int64_t last_rowid() const { return rowids_.back(); }
  std::span<const std::byte> vector(size_t row) const {
    return {matrix_.get() + row * row_bytes_, row_bytes_};
  }
  const VectorSketch* sketch() const { return sketch_.get(); }  // null when not sketched
  // The row holding `rowid`, or rows() when none does.
  size_t find(int64_t rowid) const;
  size_t memory_bytes() const {
    return rows() * (row_bytes_ + sizeof(int64_t)) + (sketch_ ? sketch_->memory_bytes() : 0);
  }

 private:
  size_t row_bytes_;
  std::vector<int64_t> rowids_;
  VectorBlock matrix_;
  std::unique_ptr<const VectorSketch> sketch_;
};

// A chunk as one snapshot sees it.
struct VectorSegment {
  std::shared_ptr<const VectorChunk> chunk;
  std::shared_ptr<const std::vector<uint64_t>> dead;  // a bit per row; null: none dead
  size_t dead_rows = 0;

  bool is_dead(size_t row) const { return dead && (((*dead)[row >> 6] >> (row & 63)) & 1) != 0; }
  size_t live_rows() const { return chunk->rows() - dead_rows; }
};

// The rows a write touched, as the table holds them now: every rowid the change log
// named, ascending, and for those still in the table their vectors.
struct VectorChanges {
  std::vector<int64_t> touched;    // ascending, each once
  std::vector<int64_t> present;    // the touched rows the table holds, ascending
  std::vector<std::byte> vectors;  // present.size() rows of the snapshot's row_bytes
};

class VectorSnapshot {
 public:
  // Below this many rows a scan is short enough without a sketch.
  static constexpr size_t kMinSketchedRows = 4096;

  // Requires: every segment's chunk holds rows of `row_bytes`, sketched when `sketched`;
  // invariant (1) among them.
  // `logged`: the table's triggers keep the change log (invariant 7).
  VectorSnapshot(VectorStamp stamp, std::string table, std::string column, size_t row_bytes,
                 std::vector<VectorSegment> segments, bool sketched, bool logged);

  const VectorStamp& stamp() const { return stamp_; }
  const std::string& table() const { return table_; }
  const std::string& column() const { return column_; }
  size_t rows() const { return rows_; }            // live rows
  size_t row_bytes() const { return row_bytes_; }  // 0 for an empty table
  bool sketched() const { return sketched_; }
  bool logged() const { return logged_; }  // invariant 7
  const std::vector<VectorSegment>& segments() const { return segments_; }
  // The smallest live rowid. Requires rows() > 0. Walks every chunk.
  int64_t first_rowid() const;
  size_t memory_bytes() const;

  // This snapshot with every touched row removed and the present ones added, stamped
  // `stamp`; chunks the changes leave alone are shared (invariant 5 for the rest).
  // Requires: changes.vectors holds rows of row_bytes() (any, when the table was
  // empty: then `row_bytes` says). Throws std::bad_alloc.
  std::shared_ptr<const VectorSnapshot> with_changes(VectorStamp stamp,
                                                     const VectorChanges& changes, size_t row_bytes,
                                                     WorkerPool& workers) const;

 private:
  VectorStamp stamp_;
  std::string table_;
  std::string column_;
  size_t row_bytes_;
  std::vector<VectorSegment> segments_;
  bool sketched_;
  bool logged_;
  size_t rows_ = 0;
};

// The rows of a full chunk for vectors of `row_bytes`: as many as a huge page holds,
// at least 64.
size_t vector_chunk_rows(size_t row_bytes);

// A chunk of `rowids` (ascending) whose vectors are `matrix`, sketched when asked and
// the dimension allows. Throws std::bad_alloc.
std::shared_ptr<const VectorChunk> make_vector_chunk(size_t row_bytes, std::vector<int64_t> rowids,
                                                     VectorBlock matrix, bool sketched,
                                                     WorkerPool& workers);

class VectorCache {
 public:
  // Helper threads of a scan: with the reader itself, four slices at once, which
  // saturate the memory bus; more would only contend for it.
  static constexpr size_t kScanWorkers = 3;
  // Snapshots held per index (invariant 6): the newest and the two used last.
  static constexpr size_t kHeldPerIndex = 3;

  struct Stats {
    uint64_t hits = 0;     // scans served from a kept snapshot
    uint64_t builds = 0;   // snapshots built from rows
    uint64_t follows = 0;  // snapshots made from an older one and the change log
    uint64_t kept = 0;     // indexes with a snapshot held now
    uint64_t bytes = 0;    // the memory of every snapshot held, shared chunks once
  };

  VectorCache() = default;
  VectorCache(const VectorCache&) = delete;
  VectorCache& operator=(const VectorCache&) = delete;

  // A snapshot of `index` that matches (invariant 2), else null.
  std::shared_ptr<const VectorSnapshot> find(std::string_view index, const VectorStamp& stamp,
                                             std::string_view table, std::string_view column);

  // The newest snapshot kept for `index` whatever its stamp, else null.
  std::shared_ptr<const VectorSnapshot> latest(std::string_view index);

  // Keeps `snapshot` for `index` (invariants 3 and 6); counted as a build or, when
  // `followed`, as made from the change log.
  void offer(std::string_view index, std::shared_ptr<const VectorSnapshot> snapshot,
             bool followed = false);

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
  // GUARDED_BY(mutex_); by index name, ASCII lower case: the newest first, then the
  // older ones, the one used last first.
  std::map<std::string, std::vector<std::shared_ptr<const VectorSnapshot>>, std::less<>> snapshots_;
  int64_t newest_cookie_ = 0;  // GUARDED_BY(mutex_); the newest cookie offered
  uint64_t hits_ = 0;          // GUARDED_BY(mutex_)
  uint64_t builds_ = 0;        // GUARDED_BY(mutex_)
  uint64_t follows_ = 0;       // GUARDED_BY(mutex_)
  WorkerPool workers_{kScanWorkers};
};

// An uninitialised block of `bytes` aligned to 64 bytes; null when `bytes` is 0.
// Throws std::bad_alloc.
// A block of more than half a huge page is given a whole one (and asks for huge pages).
VectorBlock allocate_vector_block(size_t bytes);

}  // namespace korvane::sql
