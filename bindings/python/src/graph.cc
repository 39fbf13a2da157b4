// The graph value classes (graph.h).
#include "graph.h"

#include "convert.h"
#include "registry.h"
#include "util/quote.h"

namespace korvane::python {
namespace {

// Shows a core node record to Python as a read-only object. create_node_attributes_object moves
// the record into a wrapper, each property converts its field to a Python object when it is read,
// and equality compares the wrapped records. The class must be added to a module before the first
// object is created, since py::cast needs the registered type.
constexpr const char* kNodeAttributesDoc =
    "A node's attributes as a traversal hydrated them.\n\n"
    "`extra` is the concept's JSON object text, \"{}\" when it has none. There is no interval: "
    "the instant belongs to the traversal or reconstruction that produced the row.";

void build_node_attributes(py::module_ scope) {
  // No constructor is defined, so calling NodeAttributes() from Python raises a TypeError;
  // is_final refuses subclasses as well.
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
  // Leaves out content, embedding_model and extra, so nodes that differ only there print alike.
  cls.def("__repr__", [](const PyNodeAttributes& self) {
    return "<korvane.NodeAttributes id=" + quote_text(self.value.id) +
           " title=" + quote_text(self.value.title) + ">";
  });
  def_equality<PyNodeAttributes>(
      cls, [](const PyNodeAttributes& a, const PyNodeAttributes& b) { return a.value == b.value; });
}

}  // namespace

py::object create_node_attributes_object(NodeAttributes value) {
  return py::cast(PyNodeAttributes{std::move(value)});
}

void add_node_attributes_class(py::module_& module) {
  add_class<PyNodeAttributes>(module, "NodeAttributes", build_node_attributes);
}

}  // namespace korvane::python
