// Argument matching and the argument kinds: how one call's positional and keyword
// arguments meet the parameters its function declares, and how each argument is checked
// as a str, a bool, a number or an instance of one of our classes.
//
// A function declares its parameters once, as a constexpr Signature. The text signature
// of its docstring (what inspect.signature reads) and the matching of every call both
// come from that declaration, and the wrapper reaches each argument through BoundArgs by
// its declared name; a name the declaration does not hold fails to compile. Binding
// costs what matching by hand did: names become slots at compile time, and the slots are
// an array of borrowed handles filled by one non-template function.
//
// Invariants:
//  (1) A declaration is one Python could write: unique names, keyword-only parameters
//      after every positional one, no required positional parameter after one with a
//      default. signature() and method_signature() refuse anything else at compile time.
//  (2) Matching refuses, in this order: too many positional arguments; then, keyword by
//      keyword in the call's order, an unknown name or a second value for one; then the
//      first required parameter (in declaration order) without a value. Nothing is
//      converted before matching has succeeded.
//  (3) An argument error names the function and the argument: "{function}() argument
//      '{name}' must be {expected}, not {type}" (TypeError) or "... does not fit {range}"
//      (OverflowError); an element of a sequence argument is named "{name}[{i}]".
//  (4) A bound argument is a borrowed handle, valid while the call's args and kwargs
//      live: a BoundArgs never outlives the call that made it.
// Threading: call with the interpreter lock held; nothing is kept between calls.
// Failure: every refusal raises (a pybind11 exception, or error_already_set when one of
// Python's own protocols failed) and unwinds into pybind11's dispatcher.
#pragma once

#include <pybind11/pybind11.h>

#include <array>
#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace korvane::python {

namespace py = pybind11;

// ---- declarations ----

// One parameter as Python shows it. A parameter without a default is required.
struct Param {
  std::string_view name;
  std::string_view shown_default;  // the default as the text signature shows it; empty: required
  bool keyword_only = false;       // after the "*" of the text signature

  constexpr bool required() const { return shown_default.empty(); }
};

// A parameter that may be given by position or by keyword.
consteval Param param(std::string_view name, std::string_view shown_default = {}) {
  return Param{name, shown_default, false};
}

// A parameter that may only be given by keyword.
consteval Param keyword_only(std::string_view name, std::string_view shown_default = {}) {
  return Param{name, shown_default, true};
}

// A method's text signature begins with "$self"; a module function's, a static method's
// and a class's (its constructor) do not.
enum class Receiver : uint8_t { kNone, kSelf };

// A signature of any size, as the non-template code takes it.
struct SignatureView {
  std::string_view name;
  Receiver receiver;
  std::span<const Param> params;
  size_t positional;  // the leading params that may be given by position
};

// "{name}({params})\n--\n\n{body}": a docstring whose first line Python reads as the
// text signature ("$self, " first for a method; "*" before the keyword-only params).
std::string signature_doc(const SignatureView& signature, std::string_view body);

// "__init__(self, {params})\n--\n\n": the docstring of the `__init__` of a class whose
// constructor is `signature`, so that introspection reports its parameters.
std::string init_doc(const SignatureView& signature);

template <size_t N>
struct Signature {
  static constexpr size_t kSize = N;

  std::string_view name;  // the Python name; every argument error shows it
  Receiver receiver;
  std::array<Param, N> params;
  size_t positional;  // the leading params that may be given by position

  // The slot of `param_name`. Not a constant expression (so a compile error) for a name
  // this signature does not declare.
  consteval size_t index_of(std::string_view param_name) const {
    for (size_t i = 0; i < N; ++i) {
      if (params[i].name == param_name) return i;
    }
    throw "the signature declares no parameter of this name";
  }

  constexpr SignatureView view() const { return {name, receiver, params, positional}; }

  // The docstring: the text signature, then `body`.
  std::string doc(std::string_view body) const { return signature_doc(view(), body); }
};

namespace detail {

// Invariant (1), checked while the declaration is compiled.
template <size_t N>
consteval Signature<N> checked_signature(std::string_view name, Receiver receiver,
                                         std::array<Param, N> params) {
  size_t positional = 0;
  while (positional < N && !params[positional].keyword_only)
    ++positional;
  for (size_t i = 0; i < N; ++i) {
    if (params[i].name.empty()) throw "a parameter needs a name";
    if (i >= positional && !params[i].keyword_only) {
      throw "a positional parameter follows a keyword-only one";
    }
    if (i > 0 && i < positional && params[i].required() && !params[i - 1].required()) {
      throw "a required positional parameter follows one with a default";
    }
    for (size_t j = 0; j < i; ++j) {
      if (params[j].name == params[i].name) throw "two parameters share a name";
    }
  }
  return Signature<N>{name, receiver, params, positional};
}

}  // namespace detail

// The signature of a module function, a static method or a class's constructor.
template <std::same_as<Param>... P>
consteval Signature<sizeof...(P)> signature(std::string_view name, P... params) {
  return detail::checked_signature<sizeof...(P)>(name, Receiver::kNone, {params...});
}

// The signature of a method ("$self" first).
template <std::same_as<Param>... P>
consteval Signature<sizeof...(P)> method_signature(std::string_view name, P... params) {
  return detail::checked_signature<sizeof...(P)>(name, Receiver::kSelf, {params...});
}

// ---- matching ----

// Matches `args` and `kwargs` against `signature` (invariant (2)): fills `out` (one slot
// per param) with the objects given, null where an argument was not given. Raises
// TypeError naming the function and the argument.
void match_arguments(const SignatureView& signature, const py::args& args, const py::kwargs& kwargs,
                     std::span<py::handle> out);

// One argument as bound, with the labels an argument error shows (invariant (3)).
struct Argument {
  std::string_view function;
  std::string_view name;
  py::handle value;  // null: not given
};

// ---- argument kinds (each refusal names the argument, invariant (3)) ----

std::string arg_str(const Argument& argument);
// None (or an argument not given) is nullopt.
std::optional<std::string> arg_optional_str(const Argument& argument);
bool arg_bool(const Argument& argument);
// Python's float protocol: float, int, and objects offering __float__ or __index__.
double arg_float(const Argument& argument);
// Python's index protocol (int, bool, objects offering __index__); a float is refused
// with TypeError. A value out of the target's range raises OverflowError naming the
// argument.
int64_t arg_int64(const Argument& argument);
int32_t arg_int32(const Argument& argument);
uint64_t arg_uint64(const Argument& argument);

// The value held by an instance of binding type T's class. `class_name` is the Python
// name shown when the argument is of another kind.
template <class T>
const T& arg_instance(const Argument& argument, std::string_view class_name);

// Calls `each(const T&)` for every element of a sequence argument, in order. A str, a
// non-sequence, or an element of another class raises TypeError naming the argument
// (and the element's position).
template <class T, class Each>
void for_each_instance(const Argument& argument, std::string_view class_name, Each each);

// The index protocol without raising: nullopt (the indicator cleared) for anything that
// is not an int or does not fit 64 bits.
std::optional<int64_t> try_int64(py::handle value);

// ---- raising ----

// "{function}() argument '{name}'": how every argument error begins.
std::string argument_label(const Argument& argument);
// TypeError "{label} must be {expected}, not {type of the value, or 'missing'}".
[[noreturn]] void raise_arg_type(const Argument& argument, std::string_view expected);
// OverflowError with `message` (pybind11 has no C++ exception for it).
[[noreturn]] void raise_overflow(const std::string& message);

// ---- bound arguments ----

// A parameter of signature S as a wrapper names it: made from a string literal at
// compile time, so that a name S does not declare fails to compile.
template <const auto& S>
class ParamName {
 public:
  // Implicit on purpose: wrappers write the bare literal.
  consteval ParamName(const char* name) : index_(S.index_of(name)) {}

  constexpr size_t index() const { return index_; }

 private:
  size_t index_;
};

// The arguments of one call, matched against S and reached by name. Requires: used only
// within the call (invariant (4)).
template <const auto& S>
class BoundArgs {
 public:
  using Name = ParamName<S>;

  BoundArgs(const py::args& args, const py::kwargs& kwargs) {
    match_arguments(S.view(), args, kwargs, values_);
  }

  // The object given, null when the argument was not given.
  py::handle get(Name name) const { return values_[name.index()]; }
  bool given(Name name) const { return static_cast<bool>(get(name)); }
  // The argument with its labels, for a conversion that names it when it refuses it.
  Argument arg(Name name) const { return {S.name, S.params[name.index()].name, get(name)}; }
  // nullopt when the argument was not given or is None; else `convert(arg(name))`, where
  // `convert` is an argument kind above (arg_int32) or another conversion of an Argument
  // (arg_fs_path).
  template <class Convert>
  auto optional(Name name, Convert convert) const
      -> std::optional<std::remove_cvref_t<decltype(convert(std::declval<Argument>()))>> {
    const py::handle value = get(name);
    if (!value || value.is_none()) return std::nullopt;
    return convert(arg(name));
  }

  // The argument kinds above, applied to the argument `name`.
  std::string str(Name name) const { return arg_str(arg(name)); }
  std::optional<std::string> optional_str(Name name) const { return arg_optional_str(arg(name)); }
  bool boolean(Name name) const { return arg_bool(arg(name)); }
  double real(Name name) const { return arg_float(arg(name)); }
  template <class T>
  const T& instance(Name name, std::string_view class_name) const {
    return arg_instance<T>(arg(name), class_name);
  }
  template <class T, class Each>
  void for_each(Name name, std::string_view class_name, Each each) const {
    for_each_instance<T>(arg(name), class_name, std::move(each));
  }

 private:
  std::array<py::handle, std::remove_cvref_t<decltype(S)>::kSize> values_{};
};

// Matches one call against S: the first step of every wrapper.
template <const auto& S>
BoundArgs<S> bind(const py::args& args, const py::kwargs& kwargs) {
  return BoundArgs<S>(args, kwargs);
}

// ---- template definitions ----

template <class T>
const T& arg_instance(const Argument& argument, std::string_view class_name) {
  py::handle type = py::detail::get_type_handle(typeid(T), false);
  if (!argument.value || !type ||
      !PyObject_TypeCheck(argument.value.ptr(), reinterpret_cast<PyTypeObject*>(type.ptr()))) {
    raise_arg_type(argument, class_name);
  }
  return argument.value.cast<const T&>();
}

template <class T, class Each>
void for_each_instance(const Argument& argument, std::string_view class_name, Each each) {
  const py::handle value = argument.value;
  if (!value || PyUnicode_Check(value.ptr()) || !PySequence_Check(value.ptr())) {
    raise_arg_type(argument, "a sequence of " + std::string(class_name));
  }
  py::handle type = py::detail::get_type_handle(typeid(T), false);
  const auto items = py::reinterpret_borrow<py::sequence>(value);
  const size_t size = items.size();
  for (size_t i = 0; i < size; ++i) {
    py::object item = items[i];
    if (!type || !PyObject_TypeCheck(item.ptr(), reinterpret_cast<PyTypeObject*>(type.ptr()))) {
      const std::string element = std::string(argument.name) + "[" + std::to_string(i) + "]";
      raise_arg_type(Argument{argument.function, element, item}, class_name);
    }
    each(item.cast<const T&>());
  }
}

}  // namespace korvane::python
