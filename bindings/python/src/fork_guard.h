// The process-wide fork flag: set in a fork child (the package registers
// _mark_forked to run after every fork) and never cleared, so that a call in the child
// fails at once instead of waiting forever on threads that exist only in the parent.
//
// Threading: thread-safe (one atomic); mark_forked needs no interpreter lock.
#pragma once

#include <pybind11/pybind11.h>

#include "convert/arguments.h"

namespace korvane::python {

namespace py = pybind11;

void mark_forked();
bool is_forked();

inline constexpr auto kMarkForked = signature("_mark_forked");
py::object mark_forked_function(const py::args& args, const py::kwargs& kwargs);
extern const char* const kMarkForkedDoc;

}  // namespace korvane::python
