// SQL values between Python and the diagnostic path: the parameters a caller binds
// (sql_param_from_py, sql_params_from_py) and the cells of the rows it gets back
// (sql_value_to_py, sql_row_to_tuple).
//
// Invariants:
//  (1) A parameter is converted by the first rule that fits, in this order: None (NULL);
//      a bool, or NumPy's boolean scalar (INTEGER 0 or 1; never anything else); an
//      integer that fits 64 bits, through the index protocol (INTEGER); anything the
//      float protocol takes, an int too large for 64 bits included (REAL); a str (TEXT);
//      bytes, bytearray or any other non-str sequence of integers 0 to 255 (BLOB).
//  (2) Outbound nothing is interpreted: a stored timestamp comes back as its text.
// Threading: call with the interpreter lock held.
// Failure: TypeError "cannot bind {type} as a SQL parameter; ..." for what no rule takes;
//   Python's own errors from iterating the parameters, raised as they come.
#pragma once

#include <pybind11/pybind11.h>

#include <vector>

#include "sql/sql_value.h"

namespace korvane::python {

namespace py = pybind11;

// One parameter (invariant (1)).
SqlValue sql_param_from_py(py::handle value);
// Every item of the iterable `params`, in iteration order. A non-iterable object raises
// the interpreter's own TypeError.
std::vector<SqlValue> sql_params_from_py(py::handle params);

// None, int, float, str (stored text, as texts.h reads it) or bytes.
py::object sql_value_to_py(const SqlValue& value);
// A new tuple of the row's cells in column order.
py::tuple sql_row_to_tuple(const SqlRow& row);

}  // namespace korvane::python
