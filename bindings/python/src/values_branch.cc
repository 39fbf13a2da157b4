// The lineage classes (values_branch.h).
#include "values_branch.h"

#include <string>

#include "convert/texts.h"
#include "convert/timestamps.h"
#include "records.h"
#include "registry.h"
#include "util/format.h"
#include "util/quote.h"

namespace korvane::python {
namespace {

// Exposes lineages and the rows of a diff to Python as two read-only classes. The create functions
// move a core value into its wrapper, and the getters convert texts and instants each time they
// are read, so a bad stored instant surfaces at the getter and not at creation. Both classes must
// be registered through add_branch_value_classes before a value is cast. Branch defines no
// equality, while Divergence gets a field-by-field one.
constexpr const char* kBranchDoc =
    "One lineage: its name, its parent, and where it was cut.\n\n"
    "`forked_at` is the visibility cutoff: the branch sees its parent's history up to and "
    "including that instant, and nothing the parent records after it. The trunk has no "
    "parent and no `forked_at`; its `created_at` is stamped when the file is made and is not "
    "comparable with recorded_at stamps.";

void build_branch(py::module_ scope) {
  py::class_<PyBranch> cls(scope, "Branch", kBranchDoc, py::is_final());
  cls.def_property_readonly(
      "id", [](const PyBranch& self) { return py_text(self.value.branch_id); },
      "The lineage's own name.");
  cls.def_property_readonly(
      "parent", [](const PyBranch& self) { return py_optional_text(self.value.parent_id); },
      "The lineage it was cut from; None for the trunk.");
  cls.def_property_readonly(
      "forked_at",
      [](const PyBranch& self) -> py::object {
        // Tested before the dereference below, because reading an empty optional is undefined. The
        // lambda spells out its return type since its two returns have different types, py::none
        // and the rendered object.
        if (!self.value.forked_at) return py::none();
        return render_timestamp(*self.value.forked_at);
      },
      "The instant it was cut from its parent; None for the trunk.");
  cls.def_property_readonly(
      "created_at", [](const PyBranch& self) { return render_timestamp(self.value.created_at); },
      "When the row was written; equal to `forked_at` for every branch fork() creates.");
  // Compares the name only and does not look at the parent. The repr decides the other way: it
  // prints "(trunk)" for a missing parent, whatever the name is.
  cls.def_property_readonly(
      "is_main", [](const PyBranch& self) { return self.value.branch_id == kMainBranch; },
      "Whether this is the lineage named exactly \"main\".");
  cls.def("__repr__", [](const PyBranch& self) {
    const Branch& b = self.value;
    if (!b.parent_id) return "<korvane.Branch " + b.branch_id + " (trunk)>";
    // Prints the stored text of forked_at without rendering it, so the repr does not raise on an
    // instant that the getter would refuse. A branch with a parent but no cutoff prints "?", as in
    // "<korvane.Branch draft from main at ?>".
    return "<korvane.Branch " + b.branch_id + " from " + *b.parent_id + " at " +
           b.forked_at.value_or("?") + ">";
  });
}

constexpr const char* kDivergenceDoc =
    "One row of `a`'s belief that `b` does not share (§15.4, W12.11).\n\n"
    "`branch_id` is the lineage that wrote the row, which may be an ancestor of `a` and "
    "neither side of the diff. `valid_to` is None for an open interval.";

// Weight first, as floats, so a NaN weight is never equal; then the texts.
bool divergence_equal(const PyDivergence& x, const PyDivergence& y) {
  const Divergence& a = x.value;
  const Divergence& b = y.value;
  // Instants are compared as stored text, not as points in time, so two spellings of one instant
  // would differ. Weights follow float rules: 0.0 equals -0.0, and a row with a NaN weight is
  // unequal even to itself. branch_id counts too, so the same edge written by two lineages gives
  // two unequal rows.
  return a.weight == b.weight && a.source_id == b.source_id && a.target_id == b.target_id &&
         a.edge_type == b.edge_type && a.valid_from == b.valid_from && a.valid_to == b.valid_to &&
         a.branch_id == b.branch_id;
}

void build_divergence(py::module_ scope) {
  py::class_<PyDivergence> cls(scope, "Divergence", kDivergenceDoc, py::is_final());
  cls.def_property_readonly("source_id",
                            [](const PyDivergence& self) { return py_text(self.value.source_id); });
  cls.def_property_readonly("target_id",
                            [](const PyDivergence& self) { return py_text(self.value.target_id); });
  cls.def_property_readonly("edge_type",
                            [](const PyDivergence& self) { return py_text(self.value.edge_type); });
  cls.def_property_readonly("valid_from", [](const PyDivergence& self) {
    return render_timestamp(self.value.valid_from);
  });
  cls.def_property_readonly(
      "valid_to", [](const PyDivergence& self) { return render_timestamp(self.value.valid_to); },
      "The end of the interval; None when it is open.");
  cls.def_property_readonly("weight", [](const PyDivergence& self) { return self.value.weight; });
  cls.def_property_readonly(
      "branch_id", [](const PyDivergence& self) { return py_text(self.value.branch_id); },
      "The lineage that wrote the row, not necessarily either side of the diff.");
  def_equality<PyDivergence>(cls, divergence_equal);
  cls.def("__repr__", [](const PyDivergence& self) {
    const Divergence& d = self.value;
    // The endpoints and the type go through quote_text, while branch_id is printed as it is. The
    // interval is left out, so rows that differ only in valid_from or valid_to have the same repr.
    return "<korvane.Divergence " + quote_text(d.source_id) + "->" + quote_text(d.target_id) +
           " type=" + quote_text(d.edge_type) + " on " + d.branch_id +
           " w=" + format_float_shortest(d.weight) + ">";
  });
}

}  // namespace

py::object create_branch_object(Branch value) {
  return py::cast(PyBranch{std::move(value)});
}

py::object create_divergence_object(Divergence value) {
  return py::cast(PyDivergence{std::move(value)});
}

void add_branch_value_classes(py::module_& module) {
  add_class<PyBranch>(module, "Branch", build_branch);
  add_class<PyDivergence>(module, "Divergence", build_divergence);
}

}  // namespace korvane::python
