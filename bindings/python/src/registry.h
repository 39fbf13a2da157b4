// How names reach the extension module, and how every Python class of the module is
// made: one process-wide type object per class, reported as "korvane.<Name>".
//
// Invariants:
//  (1) add_name appends to the module's `__all__` before it sets the attribute, so
//      `__all__` lists every registered name in registration order.
//  (2) A class's type object is built once per process, in the hidden scope named
//      "korvane" (so tp_name and `__module__` read "korvane"), and reused by every
//      later module object; re-importing the module never builds a second one.
//  (3) Classes are final, have no instance dictionary and no weak-reference slot, and
//      Python code never sees an instance whose value was not constructed.
//  (4) A function or method whose docstring has a text signature is defined from its
//      Signature (convert/arguments.h): its name and that text signature come from the
//      same declaration that matches its calls.
// Threading: call with the interpreter lock held.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>
#include <typeinfo>

#include "convert/arguments.h"

namespace korvane::python {

namespace py = pybind11;

// Appends `name` to `module.__all__` (created as an empty list when absent; a
// non-list `__all__` raises TypeError), then sets the attribute.
void add_name(py::module_& module, const char* name, py::handle value);

// The scope every class is built in: a module object named "korvane" that nothing
// imports and that lives for the rest of the process.
py::module_ class_scope();

// Finishes a freshly built class (invariant (3)): no weak-reference support; a class
// without `__init__` cannot be instantiated from Python, and a class with one refuses
// a bare `__new__`, so every instance Python sees went through its constructor.
void seal_class(py::handle type);

// The class object of binding type T; null when it has not been built yet.
template <class T>
py::handle class_of() {
  return py::detail::get_type_handle(typeid(T), false);
}

// Adds the class of binding type T under `name`, building it first with
// `build(class_scope())` when this process has not built it yet (invariant (2)).
template <class T, class Build>
void add_class(py::module_& module, const char* name, Build build) {
  if (!class_of<T>()) {
    build(class_scope());
    seal_class(class_of<T>());
  }
  add_name(module, name, class_of<T>());
}

// A new builtin function named after `signature`, with the text signature and then
// `body` as its docstring, added through add_name.
template <size_t N, class Func>
void add_function(py::module_& module, const Signature<N>& signature, Func&& func,
                  std::string_view body) {
  const std::string name(signature.name);
  const std::string doc = signature.doc(body);
  py::cpp_function function(std::forward<Func>(func), py::name(name.c_str()), py::scope(module),
                            py::sibling(py::none()), doc.c_str());
  add_name(module, name.c_str(), function);
}

// Defines the method of `cls` named after `signature`, with the text signature and then
// `body` as its docstring. `func` takes the instance first, then either nothing or
// (const py::args&, const py::kwargs&), which it binds against `signature`.
template <class Class, size_t N, class Func>
void def_method(Class& cls, const Signature<N>& signature, Func&& func, std::string_view body) {
  const std::string name(signature.name);
  cls.def(name.c_str(), std::forward<Func>(func), signature.doc(body).c_str());
}

// The same for a static method; `func` takes (const py::args&, const py::kwargs&).
template <class Class, size_t N, class Func>
void def_static_method(Class& cls, const Signature<N>& signature, Func&& func,
                       std::string_view body) {
  const std::string name(signature.name);
  cls.def_static(name.c_str(), std::forward<Func>(func), signature.doc(body).c_str());
}

// Defines `__init__` of a class from `make(args, kwargs)`, which binds them against
// `constructor` and returns the value; the docstring of `__init__` reports the
// constructor's parameters (the class's own docstring is constructor.doc(...)).
// (pybind11 ignores a second `__init__` on a live instance, so a value never changes
// after construction.)
template <class Class, size_t N, class Make>
void def_constructor(Class& cls, const Signature<N>& constructor, Make make) {
  const std::string doc = init_doc(constructor.view());
  cls.def(
      "__init__",
      [make](py::detail::value_and_holder& v_h, py::args args, py::kwargs kwargs) {
        py::detail::initimpl::construct<Class>(v_h, make(args, kwargs), false);
      },
      py::detail::is_new_style_constructor(), doc.c_str());
}

// Defines `==` and `!=` from `equal(const T&, const T&)`. Against an object of another
// kind both return NotImplemented, so Python falls back to identity; no hash is
// defined, so pybind11 makes instances unhashable.
template <class T, class Class, class Equal>
void def_equality(Class& cls, Equal equal) {
  cls.def("__eq__", [equal](const T& self, py::handle other) -> py::object {
    if (!PyObject_TypeCheck(other.ptr(), reinterpret_cast<PyTypeObject*>(class_of<T>().ptr()))) {
      return py::reinterpret_borrow<py::object>(Py_NotImplemented);
    }
    return py::bool_(equal(self, other.cast<const T&>()));
  });
  cls.def("__ne__", [equal](const T& self, py::handle other) -> py::object {
    if (!PyObject_TypeCheck(other.ptr(), reinterpret_cast<PyTypeObject*>(class_of<T>().ptr()))) {
      return py::reinterpret_borrow<py::object>(Py_NotImplemented);
    }
    return py::bool_(!equal(self, other.cast<const T&>()));
  });
}

}  // namespace korvane::python
