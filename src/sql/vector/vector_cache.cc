// The vector cache's bookkeeping and the snapshots' chunks; reading rows is
// vector_table_snapshot.cc's, scanning vector_scan.cc's.
#include "sql/vector/vector_cache.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <set>
#include <utility>

namespace korvane::sql {
namespace {

constexpr size_t kAlignment = 64;
// A block this large is aligned to a huge page and asks for huge pages: a 150 MB
// snapshot otherwise takes some 40,000 page faults while it is filled (most of the
// build's time on a virtual machine), and its scan walks as many TLB entries.
constexpr size_t kHugePage = size_t{2} << 20;

std::string key_of(std::string_view index) {
  std::string key(index);
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return key;
}

void free_block(std::byte* block) {
  std::free(block);
}

}  // namespace

VectorBlock allocate_vector_block(size_t bytes) {
  if (bytes == 0) return {nullptr, free_block};
  const size_t alignment = bytes > kHugePage / 2 ? kHugePage : kAlignment;
  const size_t rounded = (bytes + alignment - 1) / alignment * alignment;
  void* block = std::aligned_alloc(alignment, rounded);
  if (block == nullptr) throw std::bad_alloc();
  if (alignment == kHugePage) {
    // Advice only: without it the block works the same, more slowly.
#ifdef MADV_HUGEPAGE
    (void)::madvise(block, rounded, MADV_HUGEPAGE);
#endif
#ifdef MADV_POPULATE_WRITE
    // One call maps every page, rather than a fault per page as the copy reaches it.
    (void)::madvise(block, rounded, MADV_POPULATE_WRITE);
#endif
  }
  return {static_cast<std::byte*>(block), free_block};
}

size_t vector_chunk_rows(size_t row_bytes) {
  return std::max<size_t>(64, kHugePage / row_bytes);
}

size_t VectorChunk::find(int64_t rowid) const {
  const auto at = std::lower_bound(rowids_.begin(), rowids_.end(), rowid);
  if (at == rowids_.end() || *at != rowid) return rows();
  return static_cast<size_t>(at - rowids_.begin());
}

std::shared_ptr<const VectorChunk> make_vector_chunk(size_t row_bytes, std::vector<int64_t> rowids,
                                                     VectorBlock matrix, bool sketched,
                                                     WorkerPool& workers) {
  std::unique_ptr<const VectorSketch> sketch;
  const size_t dimension = row_bytes / sizeof(float);
  if (sketched && dimension <= VectorSketch::kMaxDimension) {
    sketch = std::make_unique<const VectorSketch>(matrix.get(), rowids.size(), dimension, workers);
  }
  return std::make_shared<const VectorChunk>(row_bytes, std::move(rowids), std::move(matrix),
                                             std::move(sketch));
}

VectorSnapshot::VectorSnapshot(VectorStamp stamp, std::string table, std::string column,
                               size_t row_bytes, std::vector<VectorSegment> segments, bool sketched,
                               bool logged)
    : stamp_(stamp),
      table_(std::move(table)),
      column_(std::move(column)),
      row_bytes_(row_bytes),
      segments_(std::move(segments)),
      sketched_(sketched),
      logged_(logged) {
  for (const VectorSegment& segment : segments_)
    rows_ += segment.live_rows();
}

int64_t VectorSnapshot::first_rowid() const {
  int64_t first = 0;
  bool found = false;
  for (const VectorSegment& segment : segments_) {
    for (size_t row = 0; row < segment.chunk->rows(); ++row) {
      if (segment.is_dead(row)) continue;
      if (!found || segment.chunk->rowid(row) < first) first = segment.chunk->rowid(row);
      found = true;
      break;  // rowids ascend within a chunk
    }
  }
  return first;
}

size_t VectorSnapshot::memory_bytes() const {
  size_t bytes = 0;
  for (const VectorSegment& segment : segments_) {
    bytes += segment.chunk->memory_bytes();
    if (segment.dead) bytes += segment.dead->size() * sizeof(uint64_t);
  }
  return bytes;
}

namespace {

// One live row of a segment.
struct RowRef {
  int64_t rowid;
  const VectorChunk* chunk;
  size_t row;
};

// The live rows of `segments`, ascending by rowid, copied into chunks of at most
// `capacity` rows appended to `out`. A row keeps its sketch when every source chunk
// has one; a copy newly sketched sketches them from the vectors.
void gather(std::span<const VectorSegment> segments, size_t row_bytes, size_t capacity,
            bool sketched, WorkerPool& workers, std::vector<VectorSegment>& out) {
  std::vector<RowRef> rows;
  bool sources_sketched = true;
  for (const VectorSegment& segment : segments) {
    const VectorChunk& chunk = *segment.chunk;
    sources_sketched = sources_sketched && chunk.sketch() != nullptr;
    for (size_t row = 0; row < chunk.rows(); ++row) {
      if (!segment.is_dead(row)) rows.push_back({chunk.rowid(row), &chunk, row});
    }
  }
  std::sort(rows.begin(), rows.end(),
            [](const RowRef& a, const RowRef& b) { return a.rowid < b.rowid; });
  const size_t dimension = row_bytes / sizeof(float);
  for (size_t first = 0; first < rows.size(); first += capacity) {
    const size_t count = std::min(capacity, rows.size() - first);
    VectorBlock block = allocate_vector_block(count * row_bytes);
    std::vector<int64_t> rowids(count);
    std::vector<VectorSketch::Source> sources;
    if (sketched && sources_sketched) sources.reserve(count);
    for (size_t i = 0; i < count; ++i) {
      const RowRef& ref = rows[first + i];
      rowids[i] = ref.rowid;
      std::memcpy(block.get() + i * row_bytes, ref.chunk->vector(ref.row).data(), row_bytes);
      if (sketched && sources_sketched) sources.push_back({ref.chunk->sketch(), ref.row});
    }
    std::shared_ptr<const VectorChunk> chunk;
    if (sketched && sources_sketched) {
      auto sketch = std::make_unique<const VectorSketch>(dimension, sources);
      chunk = std::make_shared<const VectorChunk>(row_bytes, std::move(rowids), std::move(block),
                                                  std::move(sketch));
    } else {
      chunk = make_vector_chunk(row_bytes, std::move(rowids), std::move(block), sketched, workers);
    }
    out.push_back({.chunk = std::move(chunk)});
  }
}

}  // namespace

std::shared_ptr<const VectorSnapshot> VectorSnapshot::with_changes(VectorStamp stamp,
                                                                   const VectorChanges& changes,
                                                                   size_t row_bytes,
                                                                   WorkerPool& workers) const {
  std::vector<VectorSegment> segments = segments_;
  // The rows touched die where they live; each segment's mask is copied once.
  std::vector<std::shared_ptr<std::vector<uint64_t>>> masks(segments.size());
  size_t live = rows_;
  // A rowid above every chunk's is a new row, which lives nowhere yet: it skips the
  // search of every segment.
  int64_t highest = std::numeric_limits<int64_t>::min();
  for (const VectorSegment& segment : segments)
    highest = std::max(highest, segment.chunk->last_rowid());
  for (const int64_t rowid : changes.touched) {
    if (rowid > highest) continue;
    for (size_t s = 0; s < segments.size(); ++s) {
      VectorSegment& segment = segments[s];
      const VectorChunk& chunk = *segment.chunk;
      if (rowid < chunk.first_rowid() || rowid > chunk.last_rowid()) continue;
      const size_t row = chunk.find(rowid);
      if (row == chunk.rows() || segment.is_dead(row)) continue;
      if (!masks[s]) {
        masks[s] = segment.dead ? std::make_shared<std::vector<uint64_t>>(*segment.dead)
                                : std::make_shared<std::vector<uint64_t>>((chunk.rows() + 63) / 64);
        segment.dead = masks[s];
      }
      (*masks[s])[row >> 6] |= uint64_t{1} << (row & 63);
      ++segment.dead_rows;
      --live;
      break;  // live in one place only (invariant 1)
    }
  }
  live += changes.present.size();
  // An empty table's copy that stays empty has no row length.
  const size_t capacity = row_bytes == 0 ? 1 : vector_chunk_rows(row_bytes);
  const bool sketched = sketched_ || (live >= kMinSketchedRows &&
                                      row_bytes / sizeof(float) <= VectorSketch::kMaxDimension);

  std::vector<VectorSegment> kept;
  kept.reserve(segments.size() + 2);
  if (sketched != sketched_) {
    // Grown past the size a sketch pays for: every row is laid out again, sketched.
    gather(segments, row_bytes, capacity, sketched, workers, kept);
  } else {
    // A chunk more than half dead is copied without its dead rows (invariant 5).
    for (size_t s = 0; s < segments.size(); ++s) {
      const VectorSegment& segment = segments[s];
      if (segment.live_rows() == 0) continue;
      if (masks[s] && segment.dead_rows * 2 > segment.chunk->rows()) {
        gather(std::span(&segment, 1), row_bytes, capacity, sketched, workers, kept);
      } else {
        kept.push_back(segment);
      }
    }
  }
  if (!changes.present.empty()) {
    VectorBlock block = allocate_vector_block(changes.vectors.size());
    std::memcpy(block.get(), changes.vectors.data(), changes.vectors.size());
    std::vector<int64_t> rowids = changes.present;
    // More rows than a chunk holds come as one chunk first, cut by the merge below.
    const bool oversized = rowids.size() > capacity;
    kept.push_back({.chunk = make_vector_chunk(row_bytes, std::move(rowids), std::move(block),
                                               sketched, workers)});
    if (oversized) {
      VectorSegment whole = std::move(kept.back());
      kept.pop_back();
      gather(std::span(&whole, 1), row_bytes, capacity, sketched, workers, kept);
    }
  }
  // Recent writes come as small chunks: the last two merge while the older is at most
  // twice the newer and both fit one chunk, so their sizes double going back.
  while (kept.size() >= 2) {
    const VectorSegment& older = kept[kept.size() - 2];
    const VectorSegment& newer = kept.back();
    if (older.live_rows() + newer.live_rows() > capacity ||
        older.live_rows() > 2 * newer.live_rows()) {
      break;
    }
    std::vector<VectorSegment> pair = {older, newer};
    kept.resize(kept.size() - 2);
    gather(pair, row_bytes, capacity, sketched, workers, kept);
  }
  // Too many chunks for the rows they hold: laid out again (invariant 5).
  const size_t needed = (live + capacity - 1) / capacity;
  if (kept.size() > 2 * needed + 16) {
    std::vector<VectorSegment> all = std::move(kept);
    kept.clear();
    gather(all, row_bytes, capacity, sketched, workers, kept);
  }
  return std::make_shared<const VectorSnapshot>(stamp, table_, column_, live == 0 ? 0 : row_bytes,
                                                std::move(kept), sketched, logged_);
}

std::shared_ptr<const VectorSnapshot> VectorCache::find(std::string_view index,
                                                        const VectorStamp& stamp,
                                                        std::string_view table,
                                                        std::string_view column) {
  std::lock_guard hold(mutex_);
  auto found = snapshots_.find(key_of(index));
  if (found == snapshots_.end()) return nullptr;
  auto& held = found->second;
  for (size_t i = 0; i < held.size(); ++i) {
    const VectorSnapshot& kept = *held[i];
    if (kept.stamp() != stamp || kept.table() != table || kept.column() != column) continue;
    ++hits_;
    // An older one just used goes first among the older ones (invariant 6).
    if (i > 1)
      std::rotate(held.begin() + 1, held.begin() + static_cast<std::ptrdiff_t>(i),
                  held.begin() + static_cast<std::ptrdiff_t>(i) + 1);
    return held[i > 1 ? 1 : i];
  }
  return nullptr;
}

std::shared_ptr<const VectorSnapshot> VectorCache::latest(std::string_view index) {
  std::lock_guard hold(mutex_);
  auto found = snapshots_.find(key_of(index));
  return found == snapshots_.end() ? nullptr : found->second.front();
}

void VectorCache::offer(std::string_view index, std::shared_ptr<const VectorSnapshot> snapshot,
                        bool followed) {
  // The old snapshots are released outside the lock: freeing a large block takes a while.
  std::vector<std::shared_ptr<const VectorSnapshot>> released;
  std::lock_guard hold(mutex_);
  ++(followed ? follows_ : builds_);
  const int64_t cookie = snapshot->stamp().schema_cookie;
  if (cookie < newest_cookie_) return;  // built by a read that began before a schema change
  newest_cookie_ = cookie;
  for (auto it = snapshots_.begin(); it != snapshots_.end();) {
    auto& held = it->second;
    for (auto& kept : held) {
      if (kept->stamp().schema_cookie < cookie) released.push_back(std::move(kept));  // (3)
    }
    std::erase(held, nullptr);
    it = held.empty() ? snapshots_.erase(it) : std::next(it);
  }
  auto& held = snapshots_[key_of(index)];
  for (const auto& kept : held) {
    if (kept->stamp() == snapshot->stamp()) return;  // another reader's, just as good
  }
  if (held.empty() || held.front()->stamp() < snapshot->stamp()) {
    held.insert(held.begin(), std::move(snapshot));
  } else {
    held.insert(held.begin() + 1, std::move(snapshot));
  }
  while (held.size() > kHeldPerIndex) {
    released.push_back(std::move(held.back()));
    held.pop_back();
  }
}

void VectorCache::forget(std::string_view index) {
  std::vector<std::shared_ptr<const VectorSnapshot>> released;
  std::lock_guard hold(mutex_);
  auto found = snapshots_.find(key_of(index));
  if (found == snapshots_.end()) return;
  released = std::move(found->second);
  snapshots_.erase(found);
}

VectorCache::Stats VectorCache::stats() const {
  std::lock_guard hold(mutex_);
  Stats stats{.hits = hits_, .builds = builds_, .follows = follows_, .kept = snapshots_.size()};
  // Chunks shared between the snapshots of an index count once.
  std::set<const void*> counted;
  for (const auto& [index, held] : snapshots_) {
    for (const auto& snapshot : held) {
      for (const VectorSegment& segment : snapshot->segments()) {
        if (counted.insert(segment.chunk.get()).second)
          stats.bytes += segment.chunk->memory_bytes();
        if (segment.dead && counted.insert(segment.dead.get()).second) {
          stats.bytes += segment.dead->size() * sizeof(uint64_t);
        }
      }
    }
  }
  return stats;
}

}  // namespace korvane::sql
