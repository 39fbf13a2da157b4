// The registration primitive and the class scope (registry.h).
#include "registry.h"

namespace korvane::python {

void add_name(py::module_& module, const char* name, py::handle value) {
  py::dict namespace_dict = module.attr("__dict__");
  py::object all;
  if (namespace_dict.contains("__all__")) {
    all = namespace_dict["__all__"];
  } else {
    all = py::list();
    namespace_dict["__all__"] = all;
  }
  if (!PyList_Check(all.ptr())) throw py::type_error("_korvane.__all__ must be a list");
  if (PyList_Append(all.ptr(), py::str(name).ptr()) != 0) throw py::error_already_set();
  module.attr(name) = value;
}

py::module_ class_scope() {
  // Leaked on purpose: the classes built in it live as long as the process (registry.h (2)).
  static PyObject* scope = [] {
    PyObject* made = PyModule_New("korvane");
    if (made == nullptr) throw py::error_already_set();
    return made;
  }();
  return py::reinterpret_borrow<py::module_>(scope);
}

namespace {

// The allocator of constructible classes. It only forwards to pybind11's, but being a
// different function it makes the inherited `__new__` refuse these classes ("not
// safe"), so no Python code can obtain an instance whose value was never constructed:
// pybind11 would hand such an instance's uninitialised memory to every method.
PyObject* guarded_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return py::detail::pybind11_object_new(type, args, kwargs);
}

}  // namespace

void seal_class(py::handle type) {
  auto* heap_type = reinterpret_cast<PyTypeObject*>(type.ptr());
  // pybind11 gives every instance a weak-reference slot; no value class offers weak
  // references, so the class stops advertising it. Instances never hold a weak
  // reference list, so deallocation has nothing to clear.
  heap_type->tp_weaklistoffset = 0;
  // A class without `__init__` cannot be instantiated from Python at all; its
  // instances are made by pybind11, which allocates them without tp_new.
  // (pybind11 keeps its own refusing tp_init on a class that defines no `__init__`.)
  const bool constructible = heap_type->tp_init != &py::detail::pybind11_object_init;
  heap_type->tp_new = constructible ? &guarded_new : nullptr;
  PyType_Modified(heap_type);
}

}  // namespace korvane::python
