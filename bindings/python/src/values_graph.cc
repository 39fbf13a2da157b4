// The graph value classes (values_graph.h).
#include "values_graph.h"

#include <array>
#include <optional>
#include <string>

#include "convert/texts.h"
#include "registry.h"
#include "util/quote.h"

namespace korvane::python {
namespace {

py::object not_implemented() {
  return py::reinterpret_borrow<py::object>(Py_NotImplemented);
}

// ---- AttributeMode ----

constexpr const char* kAttributeModeDoc =
    "Which text a temporal traversal should return (T3.2, D-085).\n\n"
    "CURRENT (0) is the live text of each concept, AT_TIME (1) the text believed at the "
    "traversal's instant, OMIT (2) no text. A traversal that names an instant and leaves the "
    "mode unset is refused: unset is not CURRENT.";

constexpr std::array<const char*, 3> kAttributeModeNames = {"CURRENT", "AT_TIME", "OMIT"};

void build_attribute_mode(py::module_ scope) {
  using Mode = PyAttributeMode::Mode;
  py::class_<PyAttributeMode> cls(scope, "AttributeMode", kAttributeModeDoc, py::is_final());
  cls.def_property_readonly_static(
      "CURRENT", [](py::handle) { return attribute_mode_object(Mode::kCurrent); });
  cls.def_property_readonly_static("AT_TIME",
                                   [](py::handle) { return attribute_mode_object(Mode::kAtTime); });
  cls.def_property_readonly_static("OMIT",
                                   [](py::handle) { return attribute_mode_object(Mode::kOmit); });
  cls.def("__int__", [](const PyAttributeMode& self) { return static_cast<int>(self.mode); });
  cls.def("__repr__", [](const PyAttributeMode& self) {
    return std::string("AttributeMode.") + kAttributeModeNames[static_cast<size_t>(self.mode)];
  });
  // Equal to the same member and to an int of the member's number.
  const auto equals = [](const PyAttributeMode& self, py::handle other) -> std::optional<bool> {
    if (PyObject_TypeCheck(other.ptr(),
                           reinterpret_cast<PyTypeObject*>(class_of<PyAttributeMode>().ptr()))) {
      return other.cast<const PyAttributeMode&>().mode == self.mode;
    }
    if (PyLong_Check(other.ptr())) {
      int overflow = 0;
      const long long number = PyLong_AsLongLongAndOverflow(other.ptr(), &overflow);
      return overflow == 0 && number == static_cast<long long>(self.mode);
    }
    return std::nullopt;
  };
  cls.def("__eq__", [equals](const PyAttributeMode& self, py::handle other) -> py::object {
    const std::optional<bool> equal = equals(self, other);
    return equal ? py::bool_(*equal) : not_implemented();
  });
  cls.def("__ne__", [equals](const PyAttributeMode& self, py::handle other) -> py::object {
    const std::optional<bool> equal = equals(self, other);
    return equal ? py::bool_(!*equal) : not_implemented();
  });
}

// ---- NodeAttributes ----

constexpr const char* kNodeAttributesDoc =
    "A node's attributes as a traversal hydrated them.\n\n"
    "`extra` is the concept's JSON object text, \"{}\" when it has none. There is no interval: "
    "the instant belongs to the traversal or reconstruction that produced the row.";

void build_node_attributes(py::module_ scope) {
  py::class_<PyNodeAttributes> cls(scope, "NodeAttributes", kNodeAttributesDoc, py::is_final());
  cls.def_property_readonly("id",
                            [](const PyNodeAttributes& self) { return py_text(self.value.id); });
  cls.def_property_readonly("title",
                            [](const PyNodeAttributes& self) { return py_text(self.value.title); });
  cls.def_property_readonly(
      "content", [](const PyNodeAttributes& self) { return py_text(self.value.content); });
  cls.def_property_readonly("embedding_model", [](const PyNodeAttributes& self) {
    return py_optional_text(self.value.embedding_model);
  });
  cls.def_property_readonly("extra",
                            [](const PyNodeAttributes& self) { return py_text(self.value.extra); });
  cls.def("__repr__", [](const PyNodeAttributes& self) {
    return "<korvane.NodeAttributes id=" + quote_text(self.value.id) +
           " title=" + quote_text(self.value.title) + ">";
  });
  def_equality<PyNodeAttributes>(
      cls, [](const PyNodeAttributes& a, const PyNodeAttributes& b) { return a.value == b.value; });
}

}  // namespace

py::object attribute_mode_object(PyAttributeMode::Mode mode) {
  // Process-wide, made on first access and never released (values_graph.h (2)).
  static std::array<PyObject*, 3> members{};
  PyObject*& member = members[static_cast<size_t>(mode)];
  if (member == nullptr) member = py::cast(PyAttributeMode{mode}).release().ptr();
  return py::reinterpret_borrow<py::object>(member);
}

py::object create_node_attributes_object(NodeAttributes value) {
  return py::cast(PyNodeAttributes{std::move(value)});
}

void add_attribute_mode_class(py::module_& module) {
  add_class<PyAttributeMode>(module, "AttributeMode", build_attribute_mode);
}

void add_node_attributes_class(py::module_& module) {
  add_class<PyNodeAttributes>(module, "NodeAttributes", build_node_attributes);
}

}  // namespace korvane::python
