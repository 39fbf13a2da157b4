// What a chunked bulk call hands the core besides its rows, and how the core's outcome
// comes back: the CancelToken class, the progress closure that calls the caller's
// progress callable after each chunk, and the mapping of the result.
//
// One bulk call, in order: BulkCall is made with the interpreter lock held (the
// progress and cancel arguments already read); its hooks() go into the guarded call,
// which runs the load with the lock released; the closure re-takes the lock only to
// call the progress callable or to run signal handlers (invariant 5); finish() turns the
// outcome into the count or raises.
//
// Invariants:
//  (1) A progress callable's exception is never swallowed: the closure keeps the
//      latest one, raises the call's cancel flag (the load stops at the next chunk
//      boundary), and finish() raises that exception, with `written` set on it, in
//      place of whatever the core answered.
//  (2) The closure's state (the callable and the kept exception) belongs to the
//      BulkCall, which outlives the core call; the hooks only borrow it, so the core
//      copies and drops them without touching a Python object.
//  (3) Without a progress argument, off the main thread, no closure exists, and the
//      load never takes the interpreter lock.
//  (4) Nor is the core's error lost behind it: when the load answers with a failure
//      other than the cancel the callable's exception caused (a clean-up after the stop
//      that failed too), that failure, mapped, becomes the raised exception's
//      __cause__.
//  (5) On the main thread (the only one that runs signal handlers) the closure also
//      runs the handlers of pending signals between chunks, and finish() once more:
//      after each chunk with a progress argument (the lock is taken for it anyway);
//      without one, at the first chunk boundary and then at the first boundary once
//      the spacing after the last look has passed (0.1 s, up to 1 s while another
//      Python thread keeps the lock busy: signal_watch.h), so a computing Python
//      thread's hold of the lock cannot pace the load. An exception a handler raises
//      (Ctrl-C's KeyboardInterrupt) is kept and raised as a progress callable's is
//      (invariant 1), `written` set on it, so Ctrl-C stops a load at a chunk boundary
//      within that spacing and a chunk, its committed chunks kept and counted; a
//      handler that cancels a CancelToken runs there too, and the load ends with
//      BulkCancelledError.
// Threading: BulkCall is made and finished with the interpreter lock held; the closure
// runs on the thread driving the load, the lock released, and takes it through the
// exit gate (runtime.h). The kept exception is only touched under the interpreter lock.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>

#include "convert/arguments.h"
#include "store/bulk.h"

namespace korvane::python {

namespace py = pybind11;

struct PyCancelToken {
  std::shared_ptr<CancelFlag> flag;  // shared with the hooks of every call given the token
};

// Adds the class CancelToken.
void add_cancel_token_class(py::module_& module);

class BulkCall {
 public:
  // `progress`: null or None for no progress calls; any other object is called with one
  // dict per chunk (not checked here: a call that fails is invariant (1)). `cancel`:
  // null, None or a CancelToken; anything else raises the argument error naming it.
  // Requires: the interpreter lock.
  BulkCall(py::handle progress, const Argument& cancel);
  BulkCall(const BulkCall&) = delete;
  BulkCall& operator=(const BulkCall&) = delete;
  ~BulkCall();  // Requires: the interpreter lock.

  // The hooks to hand the core (invariant 2).
  const BulkHooks& hooks() const { return hooks_; }

  // The count, or the exception raised: the progress callable's (invariant 1), else the
  // core error mapped with `written` set. Requires: the interpreter lock.
  uint64_t finish(const BulkResult& outcome);

  struct Progress;  // the closure's state (bulk_hooks.cc)

 private:
  std::unique_ptr<Progress> progress_;  // none: no progress argument (invariant 3)
  BulkHooks hooks_;
};

}  // namespace korvane::python
