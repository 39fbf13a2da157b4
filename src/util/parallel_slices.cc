// run_in_slices: starting and joining the helper threads.
#include "util/parallel_slices.h"

#include <algorithm>
#include <system_error>
#include <thread>
#include <vector>

namespace korvane {

void run_in_slices(size_t slices, FunctionRef<void(size_t)> work) {
  // Reserved before any thread starts: a growing vector that failed to allocate would
  // destroy joinable threads.
  std::vector<std::thread> helpers;
  helpers.reserve(slices);
  std::vector<size_t> on_caller;  // slices no thread could be started for
  on_caller.reserve(slices);
  for (size_t i = 1; i < slices; ++i) {
    try {
      helpers.emplace_back([work, i] { work(i); });
    } catch (const std::system_error&) {
      on_caller.push_back(i);
    }
  }
  if (slices > 0) work(0);
  for (size_t i : on_caller)
    work(i);
  for (std::thread& helper : helpers)
    helper.join();
}

size_t slices_for(size_t rows, size_t rows_per_slice, size_t limit) {
  const size_t cores = std::max<size_t>(1, std::thread::hardware_concurrency());
  return std::clamp<size_t>(rows / rows_per_slice, 1, std::max<size_t>(1, std::min(limit, cores)));
}

}  // namespace korvane
