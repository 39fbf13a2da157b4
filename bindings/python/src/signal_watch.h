// How a long call that runs with the interpreter lock released answers Ctrl-C: on the
// main thread (the only one that runs signal handlers) the core's work calls back now
// and then, and the callback takes the lock to run the handlers of pending signals; an
// exception a handler raises (Ctrl-C's KeyboardInterrupt) stops the work and is raised
// in place of the call's answer. The chunked bulk loads look between chunks
// (bulk_hooks.h); a walk's count of rows past its depth cut looks through the KeepGoing
// check a SignalWatch hands the core.
//
// Invariants:
//  (1) Looks are spaced (SignalPacing): the next is due kSignalCheckSpacing after the
//      last, or kSignalWaitShare times what the last waited for the lock when that is
//      longer, at most kSignalCheckSpacingMax. Another Python thread that computes keeps
//      the lock for its switch interval (5 ms by default) and far longer when it is
//      descheduled holding it: taken at every callback, the lock would set the pace of
//      the work. So the waits stay about a fiftieth of it, and Ctrl-C answers within a
//      tenth of a second when the lock is free.
//  (2) Off the main thread a SignalWatch hands the core an empty check: the call never
//      takes the lock.
//  (3) The exception a handler raised is kept by the SignalWatch, which outlives the
//      core call; the check only borrows it, and touches it only with the lock held.
// Threading: SignalWatch is made and raise_if_interrupted is called with the lock held;
// the check runs on the calling thread with the lock released, and takes it through the
// exit gate (runtime.h).
#pragma once

#include <pybind11/pybind11.h>

#include <chrono>
#include <memory>

#include "graph/traversal.h"

namespace korvane::python {

namespace py = pybind11;

inline constexpr std::chrono::milliseconds kSignalCheckSpacing{100};
inline constexpr std::chrono::milliseconds kSignalCheckSpacingMax{1000};
inline constexpr int kSignalWaitShare = 50;

// Invariant (1).
class SignalPacing {
 public:
  using Clock = std::chrono::steady_clock;

  // Whether a look is due at `now` (the first one always is).
  bool due(Clock::time_point now) const { return now >= next_; }
  // A look asked at `asked` got the lock after `waited`.
  void looked(Clock::time_point asked, Clock::duration waited);

 private:
  Clock::time_point next_{};
};

// The exception now set, normalised and with its traceback attached; the indicator is
// cleared. Requires: the interpreter lock and a set exception.
py::object fetch_exception();

// Whether the calling thread is the interpreter's main thread, the only one that runs
// signal handlers. Requires: the interpreter lock.
bool on_main_thread();

// The Ctrl-C of one read (invariants 2 and 3).
class SignalWatch {
 public:
  SignalWatch();  // Requires: the interpreter lock.
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;
  ~SignalWatch();  // Requires: the interpreter lock.

  // The check to hand the core; it stops the work once a handler raised.
  const KeepGoing& keep_going() const { return keep_going_; }

  // Raises the exception a handler raised during the call, if one did, whatever the
  // call answered. Requires: the interpreter lock.
  void raise_if_interrupted();

  struct State;  // the check's state (signal_watch.cc)

 private:
  std::unique_ptr<State> state_;  // none off the main thread (invariant 2)
  KeepGoing keep_going_;
};

}  // namespace korvane::python
