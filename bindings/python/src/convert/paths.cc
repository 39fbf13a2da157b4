// File system paths between Python and the core (paths.h).
#include "convert/paths.h"

#include "convert/texts.h"

namespace korvane::python {

// Resolves the argument to a str, then encodes it with Python's file system encoding; the result
// is bytes for the operating system, not necessarily UTF-8.
std::string arg_fs_path(const Argument& argument) {
  const std::string expected = "str or os.PathLike";
  if (!argument.value) raise_arg_type(argument, expected);
  PyObject* path_form = PyOS_FSPath(argument.value.ptr());
  if (path_form == nullptr) {
    // An exception other than TypeError comes from the object's own __fspath__ and is passed on.
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
    PyErr_Clear();
    raise_arg_type(argument, expected);
  }
  py::object text = py::reinterpret_steal<py::object>(path_form);
  // PyOS_FSPath also accepts and returns bytes, which are refused here.
  if (!PyUnicode_Check(text.ptr())) raise_arg_type(argument, expected);
  PyObject* encoded = PyUnicode_EncodeFSDefault(text.ptr());
  if (encoded == nullptr) throw py::error_already_set();
  py::object bytes = py::reinterpret_steal<py::object>(encoded);
  // Copied by explicit length, so an embedded null survives to be found below; a C string would
  // end at it.
  std::string out(PyBytes_AS_STRING(encoded), static_cast<size_t>(PyBytes_GET_SIZE(encoded)));
  if (out.find('\0') != std::string::npos) {
    throw py::value_error(argument_label(argument) + " holds an embedded null byte");
  }
  return out;
}

// Inverse of the encoding in arg_fs_path: on POSIX, undecodable bytes normally become surrogate
// escapes and encode back unchanged.
py::str fs_text(std::string_view bytes) {
  PyObject* text =
      PyUnicode_DecodeFSDefaultAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()));
  if (text == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(text);
}

py::object to_pathlib_path(std::string_view bytes) {
  py::object path_class = py::module_::import("pathlib").attr("Path");
  // The attribute is looked up on each call, so a replaced pathlib.Path that is not a class is
  // refused before it is called.
  if (!PyType_Check(path_class.ptr())) {
    throw py::type_error("pathlib.Path is not a type, but " + type_name_of(path_class));
  }
  return path_class(fs_text(bytes));
}

}  // namespace korvane::python
