// Huge-page-backed buffers for the algorithms' large arrays.
#include "graph/large_array.h"

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace korvane::detail {

void* allocate_large(size_t bytes) {
  const size_t rounded = (bytes + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes;
  void* pointer = std::aligned_alloc(kHugePageBytes, rounded);
  if (pointer == nullptr) throw std::bad_alloc();
#if defined(MADV_HUGEPAGE)
  // Advice only: where huge pages are off the buffer works with small ones.
  (void)madvise(pointer, rounded, MADV_HUGEPAGE);
#endif
  return pointer;
}

void free_large(void* pointer) {
  std::free(pointer);
}

}  // namespace korvane::detail
