// WorkerPool: claiming, finishing, and the workers' loop.
#include "util/worker_pool.h"

#include <algorithm>
#include <system_error>

#include "util/thread_census.h"

namespace korvane {

WorkerPool::~WorkerPool() {
  std::vector<std::thread> threads;
  {
    std::lock_guard hold(mutex_);
    stopping_ = true;
    threads = std::move(threads_);
  }
  wake_.notify_all();
  for (std::thread& thread : threads)
    thread.join();
}

bool WorkerPool::claim(Batch*& batch, size_t& slice) {
  while (!queue_.empty()) {
    Batch* front = queue_.front();
    if (front->next < front->slices) {
      batch = front;
      slice = front->next++;
      if (front->next == front->slices) queue_.pop_front();  // invariant (1)
      return true;
    }
    queue_.pop_front();
  }
  return false;
}

void WorkerPool::finish(Batch& batch) {
  // Notified under the lock: the caller cannot see the count complete, return and
  // destroy the batch before this thread has let go of it.
  std::lock_guard hold(batch.mutex);
  if (++batch.done == batch.slices) batch.finished.notify_all();
}

void WorkerPool::start_workers() {
  started_ = true;
  threads_.reserve(wanted_);
  for (size_t i = 0; i < wanted_; ++i) {
    try {
      threads_.emplace_back([this, counted = ThreadCensus::Entry()] { work_loop(); });
    } catch (const std::system_error&) {
      break;  // the callers do the work themselves
    }
  }
}

void WorkerPool::work_loop() {
  std::unique_lock hold(mutex_);
  for (;;) {
    Batch* batch = nullptr;
    size_t slice = 0;
    wake_.wait(hold, [&] { return stopping_ || claim(batch, slice); });
    if (batch == nullptr) return;  // stopping, nothing claimed
    hold.unlock();
    batch->work(slice);
    finish(*batch);
    hold.lock();
  }
}

void WorkerPool::run(size_t slices, FunctionRef<void(size_t)> work) {
  if (slices <= 1) {  // nothing to share: no lock, no worker woken
    if (slices == 1) work(0);
    return;
  }
  Batch batch{.work = work, .slices = slices};
  {
    std::lock_guard hold(mutex_);
    if (!started_) start_workers();
    queue_.push_back(&batch);
  }
  wake_.notify_all();
  for (;;) {
    size_t slice = 0;
    {
      std::lock_guard hold(mutex_);
      if (batch.next >= batch.slices) break;
      slice = batch.next++;
      if (batch.next == batch.slices) {
        // The last slice: the batch leaves the queue, if a worker has not taken it out.
        queue_.erase(std::remove(queue_.begin(), queue_.end(), &batch), queue_.end());
      }
    }
    work(slice);
    finish(batch);
  }
  std::unique_lock hold(batch.mutex);
  batch.finished.wait(hold, [&] { return batch.done == batch.slices; });
}

size_t slices_for(size_t rows, size_t rows_per_slice, size_t limit) {
  const size_t cores = std::max<size_t>(1, std::thread::hardware_concurrency());
  return std::clamp<size_t>(rows / rows_per_slice, 1, std::max<size_t>(1, std::min(limit, cores)));
}

}  // namespace korvane
