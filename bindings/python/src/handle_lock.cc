// The writer-preferring reader-writer lock of a Python Database (handle_lock.h).
#include "handle_lock.h"

namespace korvane::python {

// Two counts and a flag under one mutex decide who enters: readers go in together unless a writer
// holds or waits, a writer goes in alone, and the last holder out wakes the next.
void HandleLock::lock_shared() {
  std::unique_lock lock(mutex_);
  readers_may_enter_.wait(lock, [this] { return !writer_ && writers_waiting_ == 0; });
  ++readers_;
}

void HandleLock::unlock_shared() {
  std::lock_guard lock(mutex_);
  if (--readers_ == 0 && writers_waiting_ > 0) writer_may_enter_.notify_one();
}

void HandleLock::lock() {
  std::unique_lock lock(mutex_);
  ++writers_waiting_;
  writer_may_enter_.wait(lock, [this] { return !writer_ && readers_ == 0; });
  --writers_waiting_;
  writer_ = true;
}

bool HandleLock::try_lock() {
  std::lock_guard lock(mutex_);
  // Does not look at writers_waiting_, so a poll can get in ahead of a queued lock().
  if (writer_ || readers_ > 0) return false;
  writer_ = true;
  return true;
}

void HandleLock::unlock() {
  std::lock_guard lock(mutex_);
  writer_ = false;
  // With a writer queued, woken readers would only fail their predicate and sleep again.
  if (writers_waiting_ > 0) {
    writer_may_enter_.notify_one();
  } else {
    readers_may_enter_.notify_all();
  }
}

}  // namespace korvane::python
