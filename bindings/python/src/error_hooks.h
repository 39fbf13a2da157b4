// Test hooks over the error mapping: the names of the 47 DbError variants, and raising
// the exception of any one of them from a fixed sample value, so that a test suite can
// reach every exception class without provoking each failure in a real store.
//
// The names list has an order of its own, not the declaration order of DbError; no
// error code is ever derived from a position in it.
// Threading: call with the interpreter lock held; nothing here releases it.
#pragma once

#include <pybind11/pybind11.h>

#include "convert/arguments.h"

namespace korvane::python {

namespace py = pybind11;

inline constexpr auto kDbErrorVariants = signature("_db_error_variants");
py::object db_error_variants_function(const py::args& args, const py::kwargs& kwargs);
extern const char* const kDbErrorVariantsDoc;

inline constexpr auto kRaiseDbError = signature("_raise_db_error", param("name"));
[[noreturn]] void raise_db_error_function(const py::args& args, const py::kwargs& kwargs);
extern const char* const kRaiseDbErrorDoc;

}  // namespace korvane::python
