// The lineage classes: Branch (one registered branch, from branches() and fork()) and
// Divergence (one row of diff()).
//
// Invariants:
//  (1) Instances wrap one core value unchanged, are made only by the system (no
//      constructor) and never change.
//  (2) Branch keeps identity equality and hashing: two objects describing one row are
//      distinct unless they are the same object. Divergence compares by value, weight
//      first (a NaN weight is never equal), and is unhashable.
// Threading: every member runs with the interpreter lock held; values are immutable and
// may be shared between threads.
// Failure: a getter raises InvalidTimestampError for a stored instant it cannot render
// (convert/timestamps.h); nothing else fails but Python's own allocation.
#pragma once

#include <pybind11/pybind11.h>

#include "branch/branch_records.h"

namespace korvane::python {

namespace py = pybind11;

struct PyBranch {
  Branch value;
};

struct PyDivergence {
  Divergence value;
};

py::object create_branch_object(Branch value);
py::object create_divergence_object(Divergence value);

// Adds Branch, then Divergence.
void add_branch_value_classes(py::module_& module);

}  // namespace korvane::python
