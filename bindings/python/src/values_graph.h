// The graph value classes: what a traversal, a reconstruction or a loaded subgraph hands
// back per node and per edge, and the options a traversal takes: AttributeMode,
// NodeAttributes, NodeData, EdgeRef and Subgraph.
//
// Invariants:
//  (1) NodeAttributes, NodeData and EdgeRef instances wrap one core value unchanged, are
//      made only by the system (no constructor) and never change; they compare field by
//      field and are unhashable.
//  (2) The AttributeMode members are made once, on first access, and the same object
//      is returned on every later access.
//  (3) A Subgraph object owns one loaded core subgraph, never changed, shared with
//      nothing but the calls that read it (an algorithm running without the interpreter
//      lock holds its own reference): it outlives the handle that loaded it. Nodes and
//      edges become Python objects only when a method returns them, new on every call,
//      except the node id strings: made once, on first need, and shared by every result
//      that names nodes (str objects are immutable, so sharing them is unobservable).
//  (4) A node's instant that holds no text (a bare node loaded under OMIT) reads as
//      None: there is no instant to render, and a getter must not fail on a value the
//      store made.
// Threading: every member runs with the interpreter lock held; values are immutable
// and may be shared between threads.
// Failure: nothing here fails but Python's own allocation.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>

#include <memory>

#include "graph/subgraph.h"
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

struct PyNodeData {
  NodeData value;
};

struct PyEdgeRef {
  EdgeRef value;
};

struct PySubgraph {
  std::shared_ptr<const Subgraph> value;  // invariant (3); never null
  // A tuple of the node ids as str in id order (a node's position is its index), or
  // null until first needed (invariant (3)).
  mutable py::object id_strings;
};

// The node id strings of `subgraph` in id order, made on first call (a tuple, borrowed
// from the Subgraph object: it lives as long as `subgraph`). Requires: the interpreter
// lock.
py::handle node_id_strings(const PySubgraph& subgraph);

// The class object of Subgraph as it is being built, for the algorithm methods.
using SubgraphClass = py::class_<PySubgraph>;

// The member object of `mode` (invariant (2)).
py::object attribute_mode_object(PyAttributeMode::Mode mode);

// A new NodeAttributes object holding `value`.
py::object create_node_attributes_object(NodeAttributes value);

// Adds the class AttributeMode.
void add_attribute_mode_class(py::module_& module);

// Adds the class NodeAttributes.
void add_node_attributes_class(py::module_& module);

// A new Subgraph object owning `value`.
py::object create_subgraph_object(Subgraph value);

// Adds the classes NodeData, EdgeRef and Subgraph, in that order.
void add_subgraph_classes(py::module_& module);

}  // namespace korvane::python
