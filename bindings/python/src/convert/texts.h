// Text between Python and the core: a str as the UTF-8 bytes the core keeps, stored text
// as a str, and the type name that argument errors show.
//
// Invariants:
//  (1) Text read from the store always becomes a str: bytes that are not UTF-8 survive
//      as surrogate escapes (a str holding them does not encode back as strict UTF-8).
//  (2) type_name_of never raises: a type whose name cannot be read shows as "?".
// Threading: call with the interpreter lock held; nothing is kept between calls.
// Failure: utf8_of and py_text raise Python's own error (error_already_set).
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::python {

namespace py = pybind11;

// The UTF-8 bytes of a str (a str holding lone surrogates raises UnicodeEncodeError).
// Requires: `str` is a str.
std::string utf8_of(py::handle str);
// A str from stored text (invariant (1)).
py::str py_text(std::string_view text);
// None for nullopt, else py_text.
py::object py_optional_text(const std::optional<std::string>& text);
// A new list of str, one per text, in order.
py::list py_text_list(const std::vector<std::string>& texts);
// `type(value).__name__`, or "?" when it cannot be read (invariant (2)).
std::string type_name_of(py::handle value);

}  // namespace korvane::python
