// Every conversion between Python values and core values, and the argument errors of
// the binding: matching a call's arguments against a parameter list, checking each
// argument's kind, instants in and out, spans, embeddings, branch names and texts.
//
// Invariants:
//  (1) Inside the system an instant is canonical text; Python sees an aware UTC
//      datetime, or None for the open end (OPEN). A naive datetime or a date is never
//      taken as an instant.
//  (2) An argument error is raised before anything else of the call happens, and its
//      text names the function and the argument ("Interval() argument 'valid_to' ...").
//  (3) A core error met here (an instant, a branch name) is raised through the error
//      mapping, so it carries `written` = None and the variant's attributes.
// Threading: every function here touches Python objects: call with the interpreter
// lock held. Nothing is kept between calls.
#pragma once

#include <pybind11/pybind11.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "temporal/materialized_state.h"
#include "util/duration.h"

namespace korvane::python {

namespace py = pybind11;

// ---- argument matching ----

struct Param {
  std::string_view name;
  bool required = false;
};

// Matches `args` and `kwargs` against `params`: the first `positional` names may be
// given by position or keyword, the rest only by keyword. Fills `out` (same length as
// `params`) with the given objects, null where an argument was not given. Raises
// TypeError for too many positional arguments, an unknown or repeated keyword, or a
// missing required argument, naming `function` and the argument.
void match_args(std::string_view function, std::span<const Param> params, size_t positional,
                const py::args& args, const py::kwargs& kwargs, std::span<py::handle> out);

template <size_t N>
std::array<py::handle, N> match_args(std::string_view function, const std::array<Param, N>& params,
                                     size_t positional, const py::args& args,
                                     const py::kwargs& kwargs) {
  std::array<py::handle, N> out{};
  match_args(function, params, positional, args, kwargs, out);
  return out;
}

// ---- argument kinds (each raises TypeError naming `function` and `name`) ----

std::string arg_str(std::string_view function, std::string_view name, py::handle value);
// None (or an argument not given) is nullopt.
std::optional<std::string> arg_optional_str(std::string_view function, std::string_view name,
                                            py::handle value);
bool arg_bool(std::string_view function, std::string_view name, py::handle value);
// Python's float protocol: float, int, and objects offering __float__ or __index__.
double arg_float(std::string_view function, std::string_view name, py::handle value);
// Python's index protocol (int, bool, objects offering __index__); a float is refused
// with TypeError. A value out of the target's range raises OverflowError naming the
// argument.
int64_t arg_int64(std::string_view function, std::string_view name, py::handle value);
int32_t arg_int32(std::string_view function, std::string_view name, py::handle value);
uint64_t arg_uint64(std::string_view function, std::string_view name, py::handle value);
// The index protocol without raising: nullopt (the indicator cleared) for anything that
// is not an int or does not fit 64 bits.
std::optional<int64_t> try_int64(py::handle value);

// The value held by an instance of binding type T's class. `class_name` is the Python
// name shown when `value` is of another kind.
template <class T>
const T& arg_instance(std::string_view function, std::string_view name, std::string_view class_name,
                      py::handle value);

[[noreturn]] void raise_arg_type(std::string_view function, std::string_view name,
                                 std::string_view expected, py::handle value);

// Calls `each(const T&)` for every element of a sequence argument, in order. A str, a
// non-sequence, or an element of another class raises TypeError naming the argument
// (and the element's position).
template <class T, class Each>
void for_each_instance(std::string_view function, std::string_view name,
                       std::string_view class_name, py::handle value, Each each);

// ---- texts ----

// The UTF-8 bytes of a str (a str holding lone surrogates raises UnicodeEncodeError).
std::string utf8_of(py::handle str);
// A str from stored text; bytes that are not UTF-8 survive as surrogate escapes.
py::str py_text(std::string_view text);
py::object py_optional_text(const std::optional<std::string>& text);
// `type(value).__name__`, or "?" when it cannot be read.
std::string type_name_of(py::handle value);

// ---- instants ----

// None or not given: OPEN. A str: canonicalised and checked as a date. An aware
// datetime: its UTC instant. A date or naive datetime: InvalidTimestampError. Anything
// else: TypeError.
std::string coerce_timestamp(py::handle value);
// None or not given: nullopt; anything else as coerce_timestamp.
std::optional<std::string> coerce_optional_timestamp(py::handle value);
// An aware UTC datetime, or None for OPEN. InvalidTimestampError for a stored text of
// the wrong length, with an unreadable field or before year 1; the datetime
// constructor's own ValueError for another field out of its range.
py::object render_timestamp(std::string_view text);
// Characters [start, end) as a signed 32-bit decimal ("+" or "-" allowed first).
std::optional<int32_t> parse_timestamp_field(std::string_view text, size_t start, size_t end);

// ---- paths ----

// A path argument: a str, or an os.PathLike whose path form is a str, as the file
// system's bytes (os.fsencode). TypeError naming the argument for anything else (bytes
// paths included); ValueError for an embedded NUL, which would otherwise cut the path
// short at the engine and open another file.
std::string arg_fs_path(std::string_view function, std::string_view name, py::handle value);
// The str of file system bytes (os.fsdecode).
py::str fs_text(std::string_view bytes);
// pathlib.Path of file system bytes (imports pathlib on every call).
py::object to_pathlib_path(std::string_view bytes);

// ---- spans ----

// A timedelta of whole days, the remaining seconds and the microseconds (nanoseconds
// cut off). OverflowError when the days do not fit a timedelta.
py::object duration_to_timedelta(Duration duration);
// A finite, non-negative number of seconds, rounded to whole nanoseconds; saturates at
// the largest Duration. Requires: seconds >= 0 and finite.
Duration duration_from_seconds(double seconds);
// A datetime.timedelta (or subclass) that is positive, or a positive finite number of
// seconds (rounded to whole nanoseconds). ValueError "expected a positive duration, got
// {}" for a timedelta of zero or less; TypeError for what is neither; ValueError
// "expected a positive, finite duration, got {} seconds" for another number.
Duration coerce_positive_duration(py::handle value);

// ---- embeddings ----

// Packed little-endian float32 bytes, or any other sequence of numbers (each narrowed
// to 32 bits). TypeError for a str or a non-numeric sequence; ValueError for packed
// bytes whose length is not a multiple of 4.
std::vector<float> coerce_embedding(py::handle value);

// ---- names ----

// The branch-name rule; InvalidBranchIdError when refused. Returns the name as given.
std::string validate_branch_arg(std::string name);

// ---- result tuples ----

// (source, target, edge_type, valid_from, valid_to, branch), instants rendered.
py::tuple edge_belief_to_tuple(const EdgeBelief& edge);

// ---- module functions over the conversions (test hooks) ----

py::object coerce_timestamp_function(const py::args& args, const py::kwargs& kwargs);
py::object render_timestamp_function(const py::args& args, const py::kwargs& kwargs);
py::object coerce_embedding_function(const py::args& args, const py::kwargs& kwargs);

extern const char* const kCoerceTimestampDoc;
extern const char* const kRenderTimestampDoc;
extern const char* const kCoerceEmbeddingDoc;

// ---- template definitions ----

template <class T>
const T& arg_instance(std::string_view function, std::string_view name, std::string_view class_name,
                      py::handle value) {
  py::handle type = py::detail::get_type_handle(typeid(T), false);
  if (!value || !type ||
      !PyObject_TypeCheck(value.ptr(), reinterpret_cast<PyTypeObject*>(type.ptr()))) {
    raise_arg_type(function, name, class_name, value);
  }
  return value.cast<const T&>();
}

template <class T, class Each>
void for_each_instance(std::string_view function, std::string_view name,
                       std::string_view class_name, py::handle value, Each each) {
  const std::string expected = "a sequence of " + std::string(class_name);
  if (!value || PyUnicode_Check(value.ptr()) || !PySequence_Check(value.ptr())) {
    raise_arg_type(function, name, expected, value);
  }
  py::handle type = py::detail::get_type_handle(typeid(T), false);
  const auto items = py::reinterpret_borrow<py::sequence>(value);
  const size_t size = items.size();
  for (size_t i = 0; i < size; ++i) {
    py::object item = items[i];
    if (!type || !PyObject_TypeCheck(item.ptr(), reinterpret_cast<PyTypeObject*>(type.ptr()))) {
      raise_arg_type(function, std::string(name) + "[" + std::to_string(i) + "]", class_name, item);
    }
    each(item.cast<const T&>());
  }
}

}  // namespace korvane::python
