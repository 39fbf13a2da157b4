// The vector cache's bookkeeping; building and scanning are vector_top_k.cc's.
#include "sql/vector_cache.h"

#include <sys/mman.h>

#include <cstdlib>
#include <new>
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

std::unique_ptr<std::byte[], void (*)(std::byte*)> allocate_vector_block(size_t bytes) {
  if (bytes == 0) return {nullptr, free_block};
  const size_t alignment = bytes >= kHugePage ? kHugePage : kAlignment;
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

std::shared_ptr<const VectorSnapshot> VectorCache::find(std::string_view index,
                                                        const VectorStamp& stamp,
                                                        std::string_view table,
                                                        std::string_view column) {
  std::lock_guard hold(mutex_);
  auto found = snapshots_.find(key_of(index));
  if (found == snapshots_.end()) return nullptr;
  const VectorSnapshot& kept = *found->second;
  if (kept.stamp() != stamp || kept.table() != table || kept.column() != column) return nullptr;
  ++hits_;
  return found->second;
}

void VectorCache::offer(std::string_view index, std::shared_ptr<const VectorSnapshot> snapshot) {
  // The old snapshots are released outside the lock: freeing a large block takes a while.
  std::vector<std::shared_ptr<const VectorSnapshot>> released;
  std::lock_guard hold(mutex_);
  ++builds_;
  const int64_t cookie = snapshot->stamp().schema_cookie;
  if (cookie < newest_cookie_) return;  // built by a read that began before a schema change
  newest_cookie_ = cookie;
  for (auto it = snapshots_.begin(); it != snapshots_.end();) {
    if (it->second->stamp().schema_cookie < cookie) {  // invariant (3)
      released.push_back(std::move(it->second));
      it = snapshots_.erase(it);
    } else {
      ++it;
    }
  }
  auto [slot, inserted] = snapshots_.try_emplace(key_of(index), snapshot);
  if (!inserted && slot->second->stamp() < snapshot->stamp()) {
    released.push_back(std::exchange(slot->second, std::move(snapshot)));
  }
}

void VectorCache::forget(std::string_view index) {
  std::shared_ptr<const VectorSnapshot> released;
  std::lock_guard hold(mutex_);
  auto found = snapshots_.find(key_of(index));
  if (found == snapshots_.end()) return;
  released = std::move(found->second);
  snapshots_.erase(found);
}

VectorCache::Stats VectorCache::stats() const {
  std::lock_guard hold(mutex_);
  Stats stats{.hits = hits_, .builds = builds_, .kept = snapshots_.size()};
  for (const auto& [index, snapshot] : snapshots_)
    stats.bytes += snapshot->memory_bytes();
  return stats;
}

}  // namespace korvane::sql
