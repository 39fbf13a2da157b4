// The search classes (values_search.h).
#include "values_search.h"

#include <string>
#include <utility>

#include "convert/texts.h"
#include "registry.h"
#include "util/format.h"
#include "util/quote.h"

namespace korvane::python {
namespace {

// Tests for kPostFilter alone, so any other value comes out as PRE_FILTER_CTE. The returned text
// is more than a label: build_filter_strategy uses it to name the class attributes and
// filter_strategy_object to look them up again, so a changed spelling renames the Python members
// too.
const char* strategy_name(FilterStrategy strategy) {
  return strategy == FilterStrategy::kPostFilter ? "POST_FILTER" : "PRE_FILTER_CTE";
}

// Tests whether a rank is present, not whether it is non-zero: a rank of 3 becomes the int 3, a
// stored 0 would stay 0, and an empty optional alone becomes None.
py::object optional_rank(const std::optional<uint64_t>& rank) {
  if (!rank) return py::none();
  return py::int_(*rank);
}

constexpr const char* kVectorHitDoc =
    "One hit from a vector or hybrid search.\n\n"
    "One search hit. From search_vector and search_filtered `score` is the cosine distance "
    "(0 identical, 2 opposite; smaller is nearer) and both ranks are None. From "
    "hybrid_search `score` is the fused reciprocal-rank score (larger is better) and "
    "`vector_rank` / `keyword_rank` are the concept's 1-based places in each arm, None "
    "where that arm missed it.";

void build_vector_hit(py::module_ scope) {
  // No init is defined on the class, so calling VectorHit(...) from Python raises TypeError;
  // py::is_final also rules out subclassing.
  py::class_<PyVectorHit> cls(scope, "VectorHit", kVectorHitDoc, py::is_final());
  cls.def_property_readonly("concept_id",
                            [](const PyVectorHit& self) { return py_text(self.value.concept_id); });
  cls.def_property_readonly("score", [](const PyVectorHit& self) { return self.value.score; });
  cls.def_property_readonly(
      "vector_rank", [](const PyVectorHit& self) { return optional_rank(self.value.vector_rank); },
      "The 1-based place in the vector arm of a hybrid search; None otherwise.");
  cls.def_property_readonly(
      "keyword_rank",
      [](const PyVectorHit& self) { return optional_rank(self.value.keyword_rank); },
      "The 1-based place in the keyword arm of a hybrid search; None otherwise.");
  cls.def("__repr__", [](const PyVectorHit& self) {
    return "<korvane.VectorHit " + quote_text(self.value.concept_id) +
           " score=" + format_float_shortest(self.value.score) + ">";
  });
}

constexpr const char* kFilterStrategyDoc =
    "Which way `search_filtered` combined the vector index and the traversal.\n\n"
    "How search_filtered combines the neighbourhood with the vector index: POST_FILTER asks "
    "the index for k' nearest concepts and keeps those in the neighbourhood; PRE_FILTER_CTE "
    "scores every concept of the neighbourhood exactly. int(member) is 0 or 1, and a member "
    "equals that int.";

void build_filter_strategy(py::module_ scope) {
  py::class_<PyFilterStrategy> cls(scope, "FilterStrategy", kFilterStrategyDoc, py::is_final());
  cls.def("__int__", [](const PyFilterStrategy& self) {
    return static_cast<int>(std::to_underlying(self.value));
  });
  // Lets a member stand where Python demands a true integer, such as a sequence index; __int__
  // alone serves explicit int() calls but not those.
  cls.def("__index__", [](const PyFilterStrategy& self) {
    return static_cast<int>(std::to_underlying(self.value));
  });
  // Equal to the same member and to the int of its value; NotImplemented otherwise.
  auto equal = [](const PyFilterStrategy& self, py::handle other) -> std::optional<bool> {
    // The type is checked before the cast, so the cast to a reference below cannot throw for a
    // foreign object such as a string.
    if (PyObject_TypeCheck(other.ptr(),
                           reinterpret_cast<PyTypeObject*>(class_of<PyFilterStrategy>().ptr()))) {
      return other.cast<const PyFilterStrategy&>().value == self.value;
    }
    // Python's bool is a subclass of int and passes this check, so True and False compare as 1 and
    // 0.
    if (PyLong_Check(other.ptr())) {
      int overflow = 0;
      // An int outside the range of long long sets `overflow` instead of raising: 2**70 gives
      // overflow 1 and number -1, and the result below is False.
      const long long number = PyLong_AsLongLongAndOverflow(other.ptr(), &overflow);
      // -1 is both an ordinary value and the error return. A genuine -1 leaves no Python error
      // pending and goes on to the comparison.
      if (number == -1 && PyErr_Occurred()) throw py::error_already_set();
      return overflow == 0 && number == std::to_underlying(self.value);
    }
    return std::nullopt;
  };
  // An empty answer becomes NotImplemented, so Python tries the other operand's comparison before
  // falling back to identity; comparing with a string then yields False, not an exception.
  // Defining __eq__ without __hash__ makes pybind11 set __hash__ to None, which is why members are
  // unhashable.
  cls.def("__eq__", [equal](const PyFilterStrategy& self, py::handle other) -> py::object {
    const auto same = equal(self, other);
    if (!same) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
    return py::bool_(*same);
  });
  // Negates a definite answer only. NotImplemented has to pass through as it is, since it is no
  // truth value to invert.
  cls.def("__ne__", [equal](const PyFilterStrategy& self, py::handle other) -> py::object {
    const auto same = equal(self, other);
    if (!same) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
    return py::bool_(!*same);
  });
  cls.def("__repr__", [](const PyFilterStrategy& self) {
    return std::string("FilterStrategy.") + strategy_name(self.value);
  });
  // Wraps each member once, at registration. The cast needs PyFilterStrategy to be known to
  // pybind11 already, which the class_ object above has seen to.
  for (FilterStrategy member : {FilterStrategy::kPostFilter, FilterStrategy::kPreFilterCte}) {
    cls.attr(strategy_name(member)) = py::cast(PyFilterStrategy{member});
  }
}

constexpr const char* kCostEstimateDoc =
    "The planner's decision, with the arithmetic that produced it (D-007).\n\n"
    "The plan search_filtered chose (or was told to use) and the estimates behind it: "
    "`candidates` the neighbourhood probe found (a lower bound when `candidates_capped`), "
    "the estimated bytes of each strategy, and `k_prime`, how many nearest concepts "
    "POST_FILTER asks the vector index for.";

void build_cost_estimate(py::module_ scope) {
  py::class_<PyCostEstimate> cls(scope, "CostEstimate", kCostEstimateDoc, py::is_final());
  // Goes through the class attribute rather than casting a fresh wrapper, so `estimate.strategy is
  // FilterStrategy.POST_FILTER` can hold.
  cls.def_property_readonly("strategy", [](const PyCostEstimate& self) {
    return filter_strategy_object(self.value.strategy);
  });
  cls.def_property_readonly("candidates",
                            [](const PyCostEstimate& self) { return self.value.candidates; });
  cls.def_property_readonly(
      "candidates_capped", [](const PyCostEstimate& self) { return self.value.candidates_capped; });
  cls.def_property_readonly(
      "post_filter_bytes", [](const PyCostEstimate& self) { return self.value.post_filter_bytes; });
  cls.def_property_readonly("pre_filter_bytes",
                            [](const PyCostEstimate& self) { return self.value.pre_filter_bytes; });
  cls.def_property_readonly("k_prime",
                            [](const PyCostEstimate& self) { return self.value.k_prime; });
  // A plus sign after the count marks a lower bound: 500 candidates with the cap reached print as
  // candidates=500+.
  cls.def("__repr__", [](const PyCostEstimate& self) {
    return std::string("<korvane.CostEstimate strategy=") + strategy_name(self.value.strategy) +
           " candidates=" + std::to_string(self.value.candidates) +
           (self.value.candidates_capped ? "+" : "") + ">";
  });
}

}  // namespace

py::object create_vector_hit_object(VectorHit value) {
  return py::cast(PyVectorHit{std::move(value)});
}

py::object create_cost_estimate_object(const CostEstimate& value) {
  return py::cast(PyCostEstimate{value});
}

// Finds the existing member by name and creates nothing, so it works only once
// add_search_value_classes has registered the class and its attributes.
py::object filter_strategy_object(FilterStrategy strategy) {
  return class_of<PyFilterStrategy>().attr(strategy_name(strategy));
}

void add_search_value_classes(py::module_& module) {
  add_class<PyVectorHit>(module, "VectorHit", build_vector_hit);
  add_class<PyFilterStrategy>(module, "FilterStrategy", build_filter_strategy);
  add_class<PyCostEstimate>(module, "CostEstimate", build_cost_estimate);
}

}  // namespace korvane::python
