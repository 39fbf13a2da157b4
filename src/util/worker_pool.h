// WorkerPool: a few long-lived threads that run the slices of the scans bound by memory
// bandwidth (which one core does not saturate), so that a scan of a millisecond does
// not pay for starting and joining threads, a sizeable share of it.
//
// run() cuts nothing itself: it calls work(0) ... work(slices - 1), each exactly once,
// and returns when all have returned. The caller claims slices too, so a run always
// finishes, even when every worker is busy with another run or none could be started:
// the pool only adds hands. Workers start on the first run that wants them, each counted
// in the thread census (thread_census.h) while it lives.
//
// Invariants:
//  (1) A batch (one run) stays in the queue until its last slice is claimed, and is
//      claimed from only under the pool's lock; a worker touches a batch after
//      claiming only to report its slice done, under the batch's lock, which the
//      caller must take before returning: so no worker touches a batch that is gone.
//  (2) Destruction stops and joins every worker; no run may be in progress (the owner
//      outlives its runs).
// Threading: run() may be called from any number of threads at once. `work` is called
// from several threads at once, each with its own index; it must touch shared state
// only for reading (or through its own slot), and must not throw.
// Failures: none reported: a worker that cannot be started leaves its share to the
// callers.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "util/function_ref.h"

namespace korvane {

class WorkerPool {
 public:
  explicit WorkerPool(size_t workers) : wanted_(workers) {}
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  ~WorkerPool();  // invariant (2)

  void run(size_t slices, FunctionRef<void(size_t)> work);

 private:
  struct Batch {
    FunctionRef<void(size_t)> work;
    size_t slices;
    size_t next = 0;  // GUARDED_BY(pool mutex_): the next slice to claim
    std::mutex mutex;
    std::condition_variable finished;
    size_t done = 0;  // GUARDED_BY(mutex)
  };

  // The next unclaimed slice of the oldest batch with one, into `batch` and `slice`;
  // false when there is none. Requires mutex_ held.
  bool claim(Batch*& batch, size_t& slice);
  static void finish(Batch& batch);
  void start_workers();  // requires mutex_ held
  void work_loop();

  const size_t wanted_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Batch*> queue_;          // GUARDED_BY(mutex_); batches with unclaimed slices
  bool stopping_ = false;             // GUARDED_BY(mutex_)
  bool started_ = false;              // GUARDED_BY(mutex_)
  std::vector<std::thread> threads_;  // GUARDED_BY(mutex_) until destruction
};

// At most `limit` slices of at least `rows_per_slice` rows each, and no more than the
// machine has cores; at least 1.
size_t slices_for(size_t rows, size_t rows_per_slice, size_t limit);

}  // namespace korvane
