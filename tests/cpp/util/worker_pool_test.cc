// WorkerPool: every slice of every run runs exactly once and has finished when run()
// returns, with runs from many threads at once competing for the same workers, and
// with no workers at all (the callers do the work).
#include "util/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace korvane {
namespace {

TEST(WorkerPoolTest, EverySliceRunsOnceAndIsDoneWhenRunReturns) {
  for (size_t workers : {0, 1, 3}) {
    WorkerPool pool(workers);
    constexpr int kThreads = 6;
    constexpr int kRuns = 300;
    std::atomic<int> wrong{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < kThreads; ++t) {
      callers.emplace_back([&, t] {
        for (int r = 0; r < kRuns; ++r) {
          const size_t slices = static_cast<size_t>((t + r) % 6);  // 0 to 5
          std::vector<int> ran(slices, 0);  // each slot written by its own slice only
          pool.run(slices, [&](size_t i) { ++ran[i]; });
          for (int count : ran)
            if (count != 1) ++wrong;
        }
      });
    }
    for (std::thread& caller : callers)
      caller.join();
    EXPECT_EQ(wrong.load(), 0) << workers << " workers";
  }
}

}  // namespace
}  // namespace korvane
