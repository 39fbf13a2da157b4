// The search classes: VectorHit (one hit of search_vector, hybrid_search or
// search_filtered), CostEstimate (the plan of search_filtered) and FilterStrategy (its
// two plans, also the `strategy=` argument), then the constant RRF_K.
//
// Invariants:
//  (1) Instances wrap one core value unchanged, are made only by the system (no
//      constructor) and never change.
//  (2) FilterStrategy has exactly two instances, its class attributes POST_FILTER and
//      PRE_FILTER_CTE; every strategy handed to Python is one of them. A member equals
//      itself and the int of its value, and is unhashable; VectorHit and CostEstimate
//      keep identity equality and hashing.
// Threading: every member runs with the interpreter lock held; values are immutable.
// Failure: nothing fails but Python's own allocation.
#pragma once

#include <pybind11/pybind11.h>

#include "search/search_records.h"

namespace korvane::python {

namespace py = pybind11;

struct PyVectorHit {
  VectorHit value;
};

struct PyCostEstimate {
  CostEstimate value;
};

struct PyFilterStrategy {
  FilterStrategy value;
};

py::object create_vector_hit_object(VectorHit value);
py::object create_cost_estimate_object(const CostEstimate& value);
// The class attribute of `strategy` (invariant 2).
py::object filter_strategy_object(FilterStrategy strategy);

// Adds VectorHit, FilterStrategy, CostEstimate, in that order.
void add_search_value_classes(py::module_& module);

}  // namespace korvane::python
