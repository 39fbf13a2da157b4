// The graph value classes: what a traversal, a reconstruction or a loaded subgraph
// hands back per node and per edge. Built so far: NodeAttributes.
//
// Invariant: instances wrap one core value unchanged, are made only by the system (no
// constructor) and never change.
// Threading: every member runs with the interpreter lock held; values are immutable
// and may be shared between threads.
#pragma once

#include <pybind11/pybind11.h>

#include "temporal/materialized_state.h"

namespace korvane::python {

namespace py = pybind11;

struct PyNodeAttributes {
  NodeAttributes value;
};

// A new NodeAttributes object holding `value`.
py::object create_node_attributes_object(NodeAttributes value);

// Adds the class NodeAttributes.
void add_node_attributes_class(py::module_& module);

}  // namespace korvane::python
