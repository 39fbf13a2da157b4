// The ledger value classes: what a caller writes into the ledger or asks of it
// (ConceptUpsert, EdgeAssertion, Annotation, Interval).
//
// Invariants:
//  (1) An instance holds one checked core value and never changes; a changed value is a
//      new object (on_branch).
//  (2) Instants are held as canonical text and rendered only by the getters; OPEN is
//      the open end in every position, valid_from included.
// Threading: every member runs with the interpreter lock held; values are immutable
// and may be shared between threads.
// Failure: a constructor refuses its arguments as convert/arguments.h says, and a value
// the core's validation refuses through the error mapping (InvalidIdError and the like),
// before any instance exists.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <optional>
#include <string>

#include "convert/arguments.h"
#include "records.h"

namespace korvane::python {

namespace py = pybind11;

struct PyConceptUpsert {
  ConceptUpsert value;
};

struct PyEdgeAssertion {
  EdgeAssertion value;
};

// No field is checked (records.h).
struct PyAnnotation {
  Annotation value;
};

struct PyInterval {
  Interval value;
};

// An edge's weight and properties make a malformed argument, not a ledger refusal:
// ValueError naming the call, the argument (with `index`, its element: "edges[3]") and
// the edge, before the handle is entered. (The core refuses the same edge with Engine,
// which would read as an engine fault.)
void check_edge_payload(const Argument& argument, std::optional<size_t> index,
                        const EdgeAssertion& edge);

// Adds ConceptUpsert, EdgeAssertion, Annotation and Interval, in this order.
void add_ledger_value_classes(py::module_& module);

}  // namespace korvane::python
