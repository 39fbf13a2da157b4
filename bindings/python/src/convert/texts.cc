// Text between Python and the core (texts.h).
#include "convert/texts.h"

namespace korvane::python {

std::string utf8_of(py::handle str) {
  Py_ssize_t size = 0;
  // The buffer belongs to the str object, so it is copied out below. The explicit size keeps what
  // follows an embedded NUL.
  const char* data = PyUnicode_AsUTF8AndSize(str.ptr(), &size);
  if (data == nullptr) throw py::error_already_set();
  return std::string(data, static_cast<size_t>(size));
}

py::str py_text(std::string_view text) {
  // The error handler turns an undecodable byte into one code point, 0xFF into U+DCFF, instead of
  // failing.
  PyObject* str =
      PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogateescape");
  if (str == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(str);
}

py::object py_optional_text(const std::optional<std::string>& text) {
  if (!text) return py::none();
  return py_text(*text);
}

py::list py_text_list(const std::vector<std::string>& texts) {
  py::list out(texts.size());
  for (size_t i = 0; i < texts.size(); ++i)
    out[i] = py_text(texts[i]);
  return out;
}

std::string type_name_of(py::handle value) {
  PyObject* name =
      PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(value.ptr())), "__name__");
  if (name == nullptr) {
    // sql_param_from_py calls this while building its own TypeError, so a failed lookup must leave
    // no Python error pending.
    PyErr_Clear();
    return "?";
  }
  py::object owned = py::reinterpret_steal<py::object>(name);
  // A metaclass can answer __name__ with an object of another type, so this is checked before the
  // text is read.
  if (!PyUnicode_Check(name)) return "?";
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(name, &size);
  if (data == nullptr) {
    PyErr_Clear();
    return "?";
  }
  return std::string(data, static_cast<size_t>(size));
}

}  // namespace korvane::python
