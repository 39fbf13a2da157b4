// run_in_slices: one piece of work cut into slices run at once, for the scans that are
// bound by memory bandwidth, which one core does not saturate.
//
// Slice 0 runs on the calling thread, the others on short-lived threads joined before
// the call returns, so the work may borrow anything from the caller's frame. When a
// thread cannot be started its slice runs on the caller instead: every slice runs
// exactly once whatever the system allows.
// Threading: `work` is called from several threads at once, each with its own index;
// it must touch shared state only for reading (or through its own slot).
// Failures: none of its own; `work` must not throw.
#pragma once

#include <cstddef>

#include "util/function_ref.h"

namespace korvane {

// Calls work(0) ... work(slices - 1), at once where threads allow.
void run_in_slices(size_t slices, FunctionRef<void(size_t)> work);

// At most `limit` slices of at least `rows_per_slice` rows each, and no more than the
// machine has cores; at least 1.
size_t slices_for(size_t rows, size_t rows_per_slice, size_t limit);

}  // namespace korvane
