// File system paths between Python and the core. A path crosses as the file system's
// own bytes (what os.fsencode gives), so a name that is not valid UTF-8 still opens the
// file it names.
//
// Invariants:
//  (1) Inbound, only a str or an os.PathLike whose path form is a str is a path; bytes
//      paths are refused.
//  (2) A path never holds a NUL byte: the engine would cut it short there and open
//      another file.
// Threading: call with the interpreter lock held; nothing is kept between calls.
// Failure: TypeError naming the argument for what is no path, ValueError for a NUL, and
// Python's own error when the encoding or pathlib fails.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>

#include "convert/arguments.h"

namespace korvane::python {

namespace py = pybind11;

// A path argument as file system bytes (os.fsencode). TypeError naming the argument for
// anything but a str or a str-valued os.PathLike (invariant (1)); ValueError for an
// embedded NUL (invariant (2)).
std::string arg_fs_path(const Argument& argument);
// The str of file system bytes (os.fsdecode).
py::str fs_text(std::string_view bytes);
// pathlib.Path of file system bytes (imports pathlib on every call).
py::object to_pathlib_path(std::string_view bytes);

}  // namespace korvane::python
