// The ledger value classes: what a caller writes into the ledger or asks of it
// (ConceptUpsert, EdgeAssertion, Annotation, Interval) and AttributeMode.
//
// Invariants:
//  (1) An instance holds one checked core value and never changes; a changed value is a
//      new object (on_branch).
//  (2) Instants are held as canonical text and rendered only by the getters; OPEN is
//      the open end in every position, valid_from included.
//  (3) The AttributeMode members are made once, on first access, and the same object
//      is returned on every later access.
// Threading: every member runs with the interpreter lock held; values are immutable
// and may be shared between threads.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

#include "records.h"

namespace korvane::python {

namespace py = pybind11;

struct PyConceptUpsert {
  ConceptUpsert value;
};

struct PyEdgeAssertion {
  EdgeAssertion value;
};

// No field is checked: the label is namespaced by convention (louvain.community), the
// value is a JSON-encoded payload the ledger does not interpret.
struct PyAnnotation {
  std::string concept_id;
  std::string label;
  std::string value;
};

struct PyInterval {
  Interval value;
};

struct PyAttributeMode {
  enum class Mode : uint8_t { kCurrent = 0, kAtTime = 1, kOmit = 2 };
  Mode mode;
};

// The member object of `mode` (invariant (3)).
py::object attribute_mode_object(PyAttributeMode::Mode mode);

// estimate_bulk_hold(edges): the hold write_bulk_atomic predicts for the batch, as a
// timedelta. Only the number of edges counts.
py::object estimate_bulk_hold_function(const py::args& args, const py::kwargs& kwargs);
extern const char* const kEstimateBulkHoldDoc;

// Adds AttributeMode, ConceptUpsert, EdgeAssertion, Annotation, Interval, the constant
// OPEN and the function _coerce_embedding, in this order.
void add_row_classes(py::module_& module);

}  // namespace korvane::python
