// LargeArray<T>: a std::vector whose large buffers are backed by transparent huge pages.
// Internal to graph/.
//
// The algorithms allocate arrays of millions of entries per call (the dense form, the
// heaps and stacks). Touching fresh memory faults once per 4 KiB page, and on a virtual
// machine a fault can cost tens of microseconds, so filling a fresh buffer of tens of
// MiB costs an order of magnitude more with small pages than with huge ones. Buffers
// of at least kLargeBytes are therefore aligned to 2 MiB and advised as huge-page
// candidates; smaller ones come from operator new as usual.
// Threading: stateless allocator; as std::vector otherwise.
// Failure: std::bad_alloc, as any allocation (the advice itself may be ignored).
#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

namespace korvane::detail {

inline constexpr size_t kHugePageBytes = size_t{2} << 20;
inline constexpr size_t kLargeBytes = size_t{1} << 20;

// Aligned to the huge-page size and advised (where the platform offers the advice).
void* allocate_large(size_t bytes);
void free_large(void* pointer);

template <class T>
struct LargePageAllocator {
  using value_type = T;

  LargePageAllocator() = default;
  template <class U>
  LargePageAllocator(const LargePageAllocator<U>&) {}  // NOLINT: rebinding is implicit

  T* allocate(size_t n) {
    if (n * sizeof(T) < kLargeBytes) return std::allocator<T>().allocate(n);
    return static_cast<T*>(allocate_large(n * sizeof(T)));
  }
  void deallocate(T* pointer, size_t n) {
    if (n * sizeof(T) < kLargeBytes) {
      std::allocator<T>().deallocate(pointer, n);
    } else {
      free_large(pointer);
    }
  }
  friend bool operator==(const LargePageAllocator&, const LargePageAllocator&) { return true; }
};

template <class T>
using LargeArray = std::vector<T, LargePageAllocator<T>>;

}  // namespace korvane::detail
