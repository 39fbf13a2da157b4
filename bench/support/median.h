// median_seconds: the median wall time of repeated calls, for benchmarks whose single
// call is long enough to time on its own.
#pragma once

#include <algorithm>
#include <chrono>
#include <vector>

namespace korvane::bench {

// The median time of `runs` calls of `body`. Whatever `body` returns is destroyed after
// its clock stops: the figure is what producing the answer costs, not freeing it.
template <class F>
double median_seconds(int runs, F&& body) {
  std::vector<double> seconds;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    [[maybe_unused]] auto result = body();
    seconds.push_back(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(seconds.begin(), seconds.end());
  return seconds[seconds.size() / 2];
}

}  // namespace korvane::bench
