// The graph value classes: what a traversal, a reconstruction or a loaded subgraph hands
// back per node and per edge, and the options a traversal takes. Built so far:
// AttributeMode and NodeAttributes.
//
// Invariants:
//  (1) NodeAttributes instances wrap one core value unchanged, are made only by the
//      system (no constructor) and never change.
//  (2) The AttributeMode members are made once, on first access, and the same object
//      is returned on every later access.
// Threading: every member runs with the interpreter lock held; values are immutable
// and may be shared between threads.
// Failure: nothing here fails but Python's own allocation.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>

#include "temporal/materialized_state.h"

namespace korvane::python {

namespace py = pybind11;

struct PyAttributeMode {
  enum class Mode : uint8_t { kCurrent = 0, kAtTime = 1, kOmit = 2 };
  Mode mode;
};

struct PyNodeAttributes {
  NodeAttributes value;
};

// The member object of `mode` (invariant (2)).
py::object attribute_mode_object(PyAttributeMode::Mode mode);

// A new NodeAttributes object holding `value`.
py::object create_node_attributes_object(NodeAttributes value);

// Adds the class AttributeMode.
void add_attribute_mode_class(py::module_& module);

// Adds the class NodeAttributes.
void add_node_attributes_class(py::module_& module);

}  // namespace korvane::python
