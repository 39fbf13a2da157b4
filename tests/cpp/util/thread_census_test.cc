// ThreadCensus: the store's threads are counted from before they start until their body
// has ended, the background threads and the scan workers alike; a fork child reads the
// count to learn whether its parent had the store running.
#include "util/thread_census.h"

#include <gtest/gtest.h>

#include <future>
#include <utility>

#include "util/background_thread.h"
#include "util/worker_pool.h"

namespace korvane {
namespace {

TEST(ThreadCensus, CountsTheStoresThreadsWhileTheyLive) {
  const size_t before = ThreadCensus::alive();
  {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    auto thread = BackgroundThread::spawn("census-test", [released] { released.wait(); });
    ASSERT_TRUE(thread.has_value()) << thread.error();
    EXPECT_EQ(ThreadCensus::alive(), before + 1) << "a background thread at work";
    release.set_value();
    EXPECT_EQ(thread->join(), std::nullopt);
    EXPECT_EQ(ThreadCensus::alive(), before) << "a background thread joined";
  }
  {
    WorkerPool pool(2);
    EXPECT_EQ(ThreadCensus::alive(), before) << "a pool before its first run";
    pool.run(4, [](size_t) {});
    EXPECT_EQ(ThreadCensus::alive(), before + 2) << "a pool's idle workers";
  }
  EXPECT_EQ(ThreadCensus::alive(), before) << "a pool destroyed";
  {
    ThreadCensus::Entry moved_from;
    const ThreadCensus::Entry kept(std::move(moved_from));
    EXPECT_EQ(ThreadCensus::alive(), before + 1) << "an entry moved counts once";
  }
  EXPECT_EQ(ThreadCensus::alive(), before) << "an entry moved and destroyed";
}

}  // namespace
}  // namespace korvane
