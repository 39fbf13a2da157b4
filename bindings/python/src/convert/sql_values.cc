// SQL values between Python and the diagnostic path (sql_values.h).
#include "convert/sql_values.h"

#include <cstring>
#include <optional>
#include <string>
#include <variant>

#include "convert/arguments.h"
#include "convert/texts.h"

namespace korvane::python {
namespace {

// The dash is U+2014.
constexpr std::string_view kUnbindableTail =
    " as a SQL parameter; pass None, int, float, str or bytes. A datetime must be passed as its "
    "canonical string \u2014 see korvane.OPEN for the stored form";

// Has to be asked before try_int64: Python's bool is a subclass of int and would be taken there as
// a plain integer.
bool is_boolean(py::handle value) {
  if (PyBool_Check(value.ptr())) return true;
  // NumPy's scalar, by name, as pybind11's own bool conversion recognises it.
  const char* name = Py_TYPE(value.ptr())->tp_name;
  return std::strcmp(name, "numpy.bool_") == 0 || std::strcmp(name, "numpy.bool") == 0;
}

// -1.0 is both a legal value and the C API's error mark, so PyErr_Occurred tells them apart: the
// float -1.0 is returned as it is, while a str gives nullopt. The error is cleared because the
// caller goes on to try its next rule.
std::optional<double> try_real(py::handle value) {
  const double number = PyFloat_AsDouble(value.ptr());
  if (number == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    return std::nullopt;
  }
  return number;
}

// Copies the bytes, so the blob does not depend on the Python object staying alive or unchanged.
SqlBlob bytes_of(const char* data, Py_ssize_t size) {
  const auto* first = reinterpret_cast<const uint8_t*>(data);
  return SqlBlob(first, first + size);
}

// A non-str sequence whose every item is an integer 0 to 255.
std::optional<SqlBlob> try_byte_sequence(py::handle value) {
  // A str is a sequence too, of one-character strs, so it is turned away by type before any item
  // is read.
  if (PyUnicode_Check(value.ptr()) || !PySequence_Check(value.ptr())) return std::nullopt;
  const Py_ssize_t size = PySequence_Size(value.ptr());
  if (size < 0) {
    PyErr_Clear();
    return std::nullopt;
  }
  // An empty sequence skips the loop and gives an empty blob, not nullopt, so [] binds as a
  // zero-length BLOB.
  SqlBlob bytes;
  bytes.reserve(static_cast<size_t>(size));
  for (Py_ssize_t i = 0; i < size; ++i) {
    PyObject* item = PySequence_GetItem(value.ptr(), i);
    if (item == nullptr) {
      PyErr_Clear();
      return std::nullopt;
    }
    // PySequence_GetItem hands over a new reference; owning it here releases it on the early
    // return below as well.
    const py::object owned = py::reinterpret_steal<py::object>(item);
    const std::optional<int64_t> byte = try_int64(owned);
    // One bad item refuses the whole sequence: [7, 256] drops the 7 already gathered, and
    // sql_param_from_py ends in its TypeError.
    if (!byte || *byte < 0 || *byte > 255) return std::nullopt;
    bytes.push_back(static_cast<uint8_t>(*byte));
  }
  return bytes;
}

}  // namespace

SqlValue sql_param_from_py(py::handle value) {
  if (value.is_none()) return SqlNull{};
  if (is_boolean(value)) {
    const int truth = PyObject_IsTrue(value.ptr());
    if (truth < 0) throw py::error_already_set();
    return int64_t{truth};
  }
  // Integers are tried before reals to stay exact: 9007199254740993 (2^53 + 1) would become
  // 9007199254740992 as a double.
  if (std::optional<int64_t> integer = try_int64(value)) return *integer;
  if (std::optional<double> real = try_real(value)) return *real;
  if (PyUnicode_Check(value.ptr())) return utf8_of(value);
  if (PyBytes_Check(value.ptr())) {
    return bytes_of(PyBytes_AS_STRING(value.ptr()), PyBytes_GET_SIZE(value.ptr()));
  }
  if (PyByteArray_Check(value.ptr())) {
    return bytes_of(PyByteArray_AS_STRING(value.ptr()), PyByteArray_GET_SIZE(value.ptr()));
  }
  if (std::optional<SqlBlob> bytes = try_byte_sequence(value)) return std::move(*bytes);
  throw py::type_error("cannot bind " + type_name_of(value) + std::string(kUnbindableTail));
}

std::vector<SqlValue> sql_params_from_py(py::handle params) {
  PyObject* iterator = PyObject_GetIter(params.ptr());
  if (iterator == nullptr) throw py::error_already_set();
  const py::object owned = py::reinterpret_steal<py::object>(iterator);
  std::vector<SqlValue> values;
  for (;;) {
    PyObject* item = PyIter_Next(iterator);
    if (item == nullptr) {
      // PyIter_Next returns null both at the end and on failure; only a pending error tells a
      // broken iterator from a finished one.
      if (PyErr_Occurred()) throw py::error_already_set();
      break;
    }
    values.push_back(sql_param_from_py(py::reinterpret_steal<py::object>(item)));
  }
  return values;
}

py::object sql_value_to_py(const SqlValue& value) {
  struct ToPython {
    py::object operator()(SqlNull) const { return py::none(); }
    py::object operator()(int64_t v) const { return py::int_(v); }
    py::object operator()(double v) const { return py::float_(v); }
    py::object operator()(const std::string& v) const { return py_text(v); }
    py::object operator()(const SqlBlob& v) const {
      return py::bytes(reinterpret_cast<const char*>(v.data()), v.size());
    }
  };
  return std::visit(ToPython{}, value);
}

py::tuple sql_row_to_tuple(const SqlRow& row) {
  py::tuple out(row.size());
  for (size_t i = 0; i < row.size(); ++i)
    out[i] = sql_value_to_py(row[i]);
  return out;
}

}  // namespace korvane::python
