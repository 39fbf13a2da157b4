// HandleLock: the reader-writer lock of a Python Database over its core handle. Every
// guarded call holds it shared for the whole core call; close holds it exclusively
// while it takes the core handle out and shuts it down.
//
// Invariants:
//  (1) Writers are preferred: once a writer holds or waits for the lock, new shared
//      holders wait behind it, so a stream of calls can never starve an unbounded
//      close() (glibc's default rwlock prefers readers and would).
//  (2) try_lock never queues: a bounded close polls it without holding up the calls
//      that arrive meanwhile.
// Threading: thread-safe. Never wait for it while holding the interpreter lock (the
// lock order is this lock first, then the interpreter lock). Not recursive.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace korvane::python {

class HandleLock {
 public:
  HandleLock() = default;
  HandleLock(const HandleLock&) = delete;
  HandleLock& operator=(const HandleLock&) = delete;

  // Shared side: waits while a writer holds the lock or is queued for it.
  void lock_shared();
  void unlock_shared();

  // Exclusive side: queues (invariant (1)) and waits for every shared holder to leave.
  void lock();
  // Takes the exclusive side only if nobody holds the lock (invariant (2)).
  bool try_lock();
  void unlock();

 private:
  std::mutex mutex_;
  std::condition_variable readers_may_enter_;  // signalled when no writer holds or waits
  std::condition_variable writer_may_enter_;   // signalled when the last holder leaves
  uint64_t readers_ = 0;                       // GUARDED_BY(mutex_): shared holders
  uint64_t writers_waiting_ = 0;               // GUARDED_BY(mutex_): queued in lock()
  bool writer_ = false;                        // GUARDED_BY(mutex_): the exclusive side is held
};

}  // namespace korvane::python
