// The datetime module's C API, for the conversions that build or read datetimes and
// timedeltas (timestamps.cc, durations.cc). Only .cc files include this header.
//
// <datetime.h> declares the API table (PyDateTimeAPI) static, so every translation unit
// that includes it holds its own table, null until that unit imports it. Hence
// ensure_datetime_api is static as well: each unit's copy fills that unit's table.
// Threading: call with the interpreter lock held.
// Failure: a failed import raises Python's ImportError (error_already_set).
#pragma once

#include <pybind11/pybind11.h>

#include <datetime.h>

namespace korvane::python {

// Imports the table of this translation unit once; later calls only test it.
static inline void ensure_datetime_api() {
  if (PyDateTimeAPI == nullptr) {
    PyDateTime_IMPORT;
    if (PyDateTimeAPI == nullptr) throw pybind11::error_already_set();
  }
}

}  // namespace korvane::python
