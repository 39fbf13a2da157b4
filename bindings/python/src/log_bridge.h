// The bridge from the core's log events to Python's `logging`: each event reaches the
// logger named after its target ("korvane::connection" -> "korvane.connection").
//
// Design: the sink the core calls never touches Python and never waits for the
// interpreter lock. It appends the event to a bounded queue and, at most once per
// batch, asks the interpreter to run a drain on the main thread at its next bytecode
// boundary (Py_AddPendingCall, which needs no lock). The drain, and flush_log_events
// wherever the binding already holds the lock after a core call, emit the queued events
// in order. At interpreter exit an atexit hook stops accepting events, emits what is
// left while `logging` still works, and restores the core's stderr sink, so no Python
// object is touched after finalisation.
//
// Invariants:
//  (1) Python is called only by a thread holding the interpreter lock, and only while
//      the bridge is accepting (from install until the atexit hook).
//  (2) While accepting is false the sink never calls into the interpreter at all:
//      the flag is read and the pending call scheduled under one mutex, which the
//      atexit hook takes to clear the flag.
//  (3) The queue holds at most kMaxQueuedLogEvents; beyond that events are counted and
//      dropped, and the count is reported as a warning with the next batch.
//  (4) A fork child starts with a bridge of its own, empty, its mutex free, and the
//      core's sink slot with a free mutex too: of the parent's threads only the forking
//      one goes on in the child, and one of the others may have held either at the fork
//      (a core thread logging), which the child's first flush, log or exit would then
//      wait for forever. The parent's events are the parent's to emit.
// Threading: the sink is thread-safe; install, flush and the hook need the lock.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>

namespace korvane::python {

namespace py = pybind11;

inline constexpr size_t kMaxQueuedLogEvents = 10000;

// Installs the sink, the atexit hook and the at-fork handler of invariant (4); later
// calls do nothing while it is installed. Failure: a RuntimeError when the system
// refuses the at-fork handler. Requires: the interpreter lock.
void install_log_bridge();

// Emits every queued event now. Requires: the interpreter lock; call it where no core
// lock is held (a logging handler may call back into korvane).
void flush_log_events();

// Test hook: logs one event through the core, on this thread (then flushes) or on a
// new thread (left to the scheduled drain).
py::object log_for_testing_function(const py::args& args, const py::kwargs& kwargs);

// Test hook: a new thread takes the core's log lock and the bridge's mutex and keeps
// them for `seconds`; returns once they are held, so that a test can fork meanwhile.
py::object hold_log_lock_for_testing_function(const py::args& args, const py::kwargs& kwargs);

}  // namespace korvane::python
