// The blob result class: BlobStat, what the store knows about one blob without its
// bytes (the answer of Database.blob_stat).
//
// Invariant: an instance wraps one core BlobStat unchanged, is made only by the system
// (no constructor), never changes, and keeps identity equality and hashing.
// Threading: every member runs with the interpreter lock held; values are immutable and
// may be shared between threads.
// Failure: the put_at getter raises InvalidTimestampError for a stored instant it
// cannot render (convert/timestamps.h); nothing else fails but Python's allocation.
#pragma once

#include <pybind11/pybind11.h>

#include "records.h"

namespace korvane::python {

namespace py = pybind11;

struct PyBlobStat {
  BlobStat value;
};

py::object create_blob_stat_object(BlobStat value);

// Adds BlobStat.
void add_blob_value_classes(py::module_& module);

}  // namespace korvane::python
