// Argument matching and the argument kinds (arguments.h).
#include "convert/arguments.h"

#include <limits>

#include "convert/texts.h"

namespace korvane::python {
namespace {

// Turns the positional and keyword arguments of one Python call into handles in declaration order,
// then converts a handle to a C++ value on request, raising errors labelled with function and
// argument. match_arguments runs first and only places borrowed handles; the arg_ conversions take
// those handles wrapped in an Argument, so type errors surface after the call's shape is accepted.
// The integer conversions share index_of. The docstring builders read the same SignatureView that
// matching uses, which keeps the shown signature and the accepted arguments in step.
std::string call_prefix(std::string_view function) {
  return std::string(function) + "()";
}

// "a, b=None, *, c": the parameters as the text signature shows them.
std::string shown_parameters(const SignatureView& signature) {
  std::string out;
  const auto append = [&out](std::string_view part) {
    if (!out.empty()) out += ", ";
    out += part;
  };
  if (signature.receiver == Receiver::kSelf) append("$self");
  for (size_t i = 0; i < signature.params.size(); ++i) {
    const Param& param = signature.params[i];
    // Reached only when a keyword-only parameter exists, since i stays below the parameter count.
    // With a, b=None and keyword-only c, positional is 2, so the star goes in just before c.
    if (i == signature.positional) append("*");
    append(param.name);
    if (!param.required()) {
      // Added to out directly, because append would put a comma between the name and its default.
      out += '=';
      out += param.shown_default;
    }
  }
  return out;
}

// CPython recognises a text signature by this exact ending; with any character changed,
// __text_signature__ becomes None and the line shows up as ordinary docstring text.
constexpr std::string_view kTextSignatureEnd = ")\n--\n\n";

// The index protocol; null (the indicator cleared) when `value` offers none.
py::object index_of(py::handle value) {
  PyObject* index = PyNumber_Index(value.ptr());
  if (index == nullptr) {
    // Only a TypeError is read as "not an integer"; whatever else an object's own __index__ raises
    // reaches the caller unchanged.
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
    PyErr_Clear();
    return {};
  }
  return py::reinterpret_steal<py::object>(index);
}

[[noreturn]] void raise_arg_overflow(const Argument& argument, std::string_view range) {
  raise_overflow(argument_label(argument) + " does not fit " + std::string(range));
}

}  // namespace

// ---- declarations ----

std::string signature_doc(const SignatureView& signature, std::string_view body) {
  std::string doc = std::string(signature.name) + "(" + shown_parameters(signature);
  doc += kTextSignatureEnd;
  doc += body;
  return doc;
}

std::string init_doc(const SignatureView& signature) {
  const std::string params = shown_parameters(signature);
  // Requires a signature with Receiver::kNone, because self is written here and a kSelf one would
  // add "$self" after it. Without parameters the comma is dropped, giving "__init__(self)".
  return "__init__(self" + std::string(params.empty() ? "" : ", ") + params +
         std::string(kTextSignatureEnd);
}

// ---- matching ----

void match_arguments(const SignatureView& signature, const py::args& args, const py::kwargs& kwargs,
                     std::span<py::handle> out) {
  const std::span<const Param> params = signature.params;
  const size_t positional = signature.positional;
  const size_t given = args.size();
  // Must come before the copy below: out has one slot per parameter, so this bound also keeps the
  // copy inside it.
  if (given > positional) {
    std::string message = call_prefix(signature.name);
    if (params.empty()) {
      message += " takes no arguments (" + std::to_string(given) + " given)";
    } else if (positional == 0) {
      message += " takes no positional arguments (" + std::to_string(given) + " given)";
    } else {
      message += " takes at most " + std::to_string(positional) + " positional argument" +
                 (positional == 1 ? "" : "s") + " (" + std::to_string(given) + " given)";
    }
    throw py::type_error(message);
  }
  for (size_t i = 0; i < given; ++i)
    out[i] = args[i];
  for (auto [key, value] : kwargs) {
    const std::string name = utf8_of(key);
    // The parameter count serves as "not found", being one past the last valid slot.
    size_t index = params.size();
    for (size_t i = 0; i < params.size(); ++i) {
      if (params[i].name == name) index = i;
    }
    if (index == params.size()) {
      throw py::type_error(call_prefix(signature.name) + " got an unexpected keyword argument '" +
                           name + "'");
    }
    // The slot was filled by position already, as in f(1, a=2) where a is the first parameter.
    // This relies on out arriving with null slots, as BoundArgs provides.
    if (out[index]) {
      throw py::type_error(call_prefix(signature.name) + " got multiple values for argument '" +
                           name + "'");
    }
    out[index] = value;
  }
  for (size_t i = 0; i < params.size(); ++i) {
    // An explicit None is a non-null handle, so it satisfies a required parameter here and is left
    // for the conversion to judge.
    if (params[i].required() && !out[i]) {
      throw py::type_error(call_prefix(signature.name) + " missing required argument '" +
                           std::string(params[i].name) + "'");
    }
  }
}

// ---- raising ----

std::string argument_label(const Argument& argument) {
  return call_prefix(argument.function) + " argument '" + std::string(argument.name) + "'";
}

void raise_arg_type(const Argument& argument, std::string_view expected) {
  throw py::type_error(argument_label(argument) + " must be " + std::string(expected) + ", not " +
                       (argument.value ? type_name_of(argument.value) : std::string("missing")));
}

void raise_overflow(const std::string& message) {
  // The indicator has to be set first, because error_already_set captures the pending Python error
  // when constructed.
  PyErr_SetString(PyExc_OverflowError, message.c_str());
  throw py::error_already_set();
}

// ---- argument kinds ----

std::string arg_str(const Argument& argument) {
  if (!argument.value || !PyUnicode_Check(argument.value.ptr())) raise_arg_type(argument, "str");
  return utf8_of(argument.value);
}

std::optional<std::string> arg_optional_str(const Argument& argument) {
  if (!argument.value || argument.value.is_none()) return std::nullopt;
  if (!PyUnicode_Check(argument.value.ptr())) raise_arg_type(argument, "str or None");
  return utf8_of(argument.value);
}

bool arg_bool(const Argument& argument) {
  // Truthiness is not consulted: 1, 0 and None are refused.
  if (!argument.value || !PyBool_Check(argument.value.ptr())) raise_arg_type(argument, "bool");
  return argument.value.ptr() == Py_True;
}

double arg_float(const Argument& argument) {
  if (!argument.value) raise_arg_type(argument, "a real number");
  const double number = PyFloat_AsDouble(argument.value.ptr());
  // -1.0 is also a legitimate result, so only a pending error tells failure apart. NaN and
  // infinities pass through.
  if (number == -1.0 && PyErr_Occurred()) {
    // An int too large for a double raises OverflowError in Python itself, which propagates
    // without the argument's label.
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
    PyErr_Clear();
    raise_arg_type(argument, "a real number");
  }
  return number;
}

int64_t arg_int64(const Argument& argument) {
  py::object index = argument.value ? index_of(argument.value) : py::object();
  if (!index) raise_arg_type(argument, "int");
  int overflow = 0;
  const long long number = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
  // Out-of-range values return -1 with overflow set but no pending error, so they pass this line
  // and get the labelled error on the next.
  if (number == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (overflow != 0) raise_arg_overflow(argument, "a signed 64-bit integer");
  return number;
}

int32_t arg_int32(const Argument& argument) {
  py::object index = argument.value ? index_of(argument.value) : py::object();
  if (!index) raise_arg_type(argument, "int");
  int overflow = 0;
  const long long number = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
  if (number == -1 && PyErr_Occurred()) throw py::error_already_set();
  // The value is read as 64 bits first, so 2147483648 arrives intact and is refused here instead
  // of wrapping to a negative number.
  if (overflow != 0 || number < std::numeric_limits<int32_t>::min() ||
      number > std::numeric_limits<int32_t>::max()) {
    raise_arg_overflow(argument, "a signed 32-bit integer");
  }
  return static_cast<int32_t>(number);
}

uint64_t arg_uint64(const Argument& argument) {
  py::object index = argument.value ? index_of(argument.value) : py::object();
  if (!index) raise_arg_type(argument, "int");
  const unsigned long long number = PyLong_AsUnsignedLongLong(index.ptr());
  // The largest value, 18446744073709551615, equals the error marker and is valid when no error is
  // pending. Negative ints and those of 2**64 or more raise OverflowError, replaced below by one
  // naming the argument.
  if (number == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
    PyErr_Clear();
    raise_arg_overflow(argument, "an unsigned 64-bit integer");
  }
  return number;
}

std::optional<int64_t> try_int64(py::handle value) {
  py::object index = index_of(value);
  if (!index) return std::nullopt;
  int overflow = 0;
  const long long number = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
  if (number == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    return std::nullopt;
  }
  // 2**63 ends here as nullopt, while 2**63 - 1 is returned.
  if (overflow != 0) return std::nullopt;
  return number;
}

}  // namespace korvane::python
