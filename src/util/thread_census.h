// ThreadCensus: how many of the store's own threads are alive in this process (write
// actors, snapshot cadences, scan workers), and of the callers' threads opening or
// closing a store. A fork child reads it to learn whether its parent had the store
// running: fork copies the count as it stood, while of the threads only the one that
// forked goes on in the child.
//
// Invariants:
//  (1) A thread is counted from before it starts (its starter makes the Entry) until
//      its body has ended (the thread destroys the Entry), so a fork at any instant of
//      a thread's life finds it counted.
//  (2) Every thread the store starts carries one Entry: BackgroundThread and WorkerPool
//      start them all, but for the file layer's short-lived thread that makes a map,
//      which carries its own.
//  (3) A caller's thread carries one while it opens, closes or releases a handle
//      (database.h): it holds the engine's locks then, when none of the store's own
//      threads may be alive.
// Threading: thread-safe (one atomic count); alive() is async-signal-safe, for an
// at-fork handler. Failure: none.
#pragma once

#include <cstddef>

namespace korvane {

class ThreadCensus {
 public:
  // One counted thread (invariant 1). Move-only; a moved-from Entry counts nothing.
  class Entry {
   public:
    Entry();
    ~Entry();
    Entry(Entry&& other) noexcept;
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    Entry& operator=(Entry&&) = delete;

   private:
    bool counted_ = true;
  };

  // The threads counted and not yet ended.
  static size_t alive();
};

}  // namespace korvane
