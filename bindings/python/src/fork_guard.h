// The process-wide fork flag: set in a fork child whose parent had the store's threads
// running at the fork, and never cleared, so that a call in that child fails at once
// instead of waiting forever on threads that exist only in the parent.
//
// Invariants:
//  (1) The flag is decided in the child, by the module's own at-fork handler, from the
//      parent's count of the store's threads as fork copied it (util/thread_census.h):
//      a child of a parent that only imported the module (a pre-fork server's master)
//      opens stores of its own, as the fork message advises; a child of a parent that
//      had a store open, or one still closing, is refused. _mark_forked sets the flag
//      unconditionally.
//
// Threading: thread-safe (one atomic); mark_forked needs no interpreter lock, and the
// at-fork handler does only async-signal-safe work.
#pragma once

#include <pybind11/pybind11.h>

#include "convert/arguments.h"

namespace korvane::python {

namespace py = pybind11;

void mark_forked();
bool is_forked();

// Registers the at-fork handler of invariant (1). Once per process; later calls do
// nothing. Failure: a RuntimeError when the system refuses the handler.
void install_fork_guard();

inline constexpr auto kMarkForked = signature("_mark_forked");
py::object mark_forked_function(const py::args& args, const py::kwargs& kwargs);
extern const char* const kMarkForkedDoc;

}  // namespace korvane::python
