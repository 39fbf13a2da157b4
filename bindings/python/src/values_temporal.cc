// The temporal result classes (values_temporal.h).
#include "values_temporal.h"

#include <string>
#include <vector>

#include "convert/arguments.h"
#include "convert/branch_names.h"
#include "convert/texts.h"
#include "convert/timestamps.h"
#include "registry.h"
#include "util/quote.h"
#include "values_graph.h"

namespace korvane::python {

namespace {

// The object of one tuple field, reused while consecutive rows hold the same text.
template <py::object (*kConvert)(std::string_view)>
class RepeatedField {
 public:
  // A new reference to the object for `text`.
  PyObject* get(std::string_view text) {
    // The test of `last_` matters on the first row: `text_` starts as an empty view, so an empty
    // first text would compare equal with no object yet to return. Only the previous row is
    // remembered, so the texts a, a, b, a cause three conversions.
    if (!last_ || text != text_) {
      // Converts before recording the text. If the conversion raises, the old text and the old
      // object still belong together.
      last_ = kConvert(text);
      text_ = text;  // a view of the row, which outlives the conversion
    }
    // The tuple slot that receives this pointer takes over one reference, while `last_` keeps its
    // own for the next row. Without the extra count, the tuple and the cache would both release
    // the same reference.
    return last_.inc_ref().ptr();
  }

 private:
  std::string_view text_;
  py::object last_;
};

// Has exactly the function type that the template parameter `kConvert` requires; instant_object
// does the same for timestamps.
py::object text_object(std::string_view text) {
  return py_text(text);
}

py::object instant_object(std::string_view text) {
  return render_timestamp(text);
}

// The rows of `edges` as tuples of their first `kWidth` fields (the branch last).
template <size_t kWidth, class Row>
py::list edge_rows_to_list(std::span<const Row> edges) {
  // One cache per column, because values repeat down a column and not across a row. A cache shared
  // by source and target would be overwritten twice per row and hardly ever match. With a width of
  // 5 the branch cache stays empty.
  RepeatedField<text_object> source, target, edge_type, branch;
  RepeatedField<instant_object> valid_from, valid_to;
  // The list is created at its final length with NULL slots, which the loop fills by index. It
  // must not reach Python code before the last slot is set.
  py::list out(edges.size());
  for (size_t i = 0; i < edges.size(); ++i) {
    const Row& edge = edges[i];
    py::tuple row(kWidth);
    // A conversion that raises drops the half-built tuple and list: their unset slots
    // are NULL, which deallocation skips.
    PyTuple_SET_ITEM(row.ptr(), 0, source.get(edge.source));
    PyTuple_SET_ITEM(row.ptr(), 1, target.get(edge.target));
    PyTuple_SET_ITEM(row.ptr(), 2, edge_type.get(edge.edge_type));
    PyTuple_SET_ITEM(row.ptr(), 3, valid_from.get(edge.valid_from));
    PyTuple_SET_ITEM(row.ptr(), 4, valid_to.get(edge.valid_to));
    // The condition depends on a template parameter, so at width 5 this statement is not
    // instantiated and a row type without a `branch` member still compiles.
    if constexpr (kWidth == 6) PyTuple_SET_ITEM(row.ptr(), 5, branch.get(edge.branch));
    // Texts, datetimes and None cannot refer back to the tuple, so it can never be part
    // of a cycle: untracked, the collections that a large read's allocations trigger
    // find nothing young to walk (the collector would untrack it itself, after walking).
    PyObject_GC_UnTrack(row.ptr());
    // Hands the tuple's only reference to the list. The macro neither checks the index nor
    // releases an earlier occupant, which suits a slot that is still NULL and is written once.
    PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), row.release().ptr());
  }
  return out;
}

}  // namespace

// Width 6 includes the branch; the row type is deduced from the span. No edges gives an empty
// list.
py::list edge_beliefs_to_list(std::span<const EdgeBelief> edges) {
  return edge_rows_to_list<6>(edges);
}

// Width 5 stops before the branch, so these tuples have a different length from those of
// edge_beliefs_to_list, and callers that unpack them must expect five fields.
py::list as_of_edges_to_list(std::span<const AsOfEdge> edges) {
  return edge_rows_to_list<5>(edges);
}

namespace {

constexpr const char* kMaterializedStateDoc =
    "The world as believed at an instant (§5.5).\n\n"
    "`concepts` maps each concept id to its NodeAttributes; `edges` lists one 6-tuple "
    "(source, target, edge_type, valid_from, valid_to, branch) per lineage per edge. Both are "
    "built anew on every access. `seq_anchor` is the newest log entry the state accounts for, "
    "not a key to compare two states by.";

void build_materialized_state(py::module_ scope) {
  py::class_<PyMaterializedState> cls(scope, "MaterializedState", kMaterializedStateDoc,
                                      py::is_final());
  cls.def_property_readonly("timestamp", [](const PyMaterializedState& self) {
    return render_timestamp(self.value.timestamp);
  });
  cls.def_property_readonly("seq_anchor",
                            [](const PyMaterializedState& self) { return self.value.seq_anchor; });
  // Converts every concept on each access, so Python code that loops over ids should keep the dict
  // in a variable instead of reading the property each time. Changing the returned dict leaves the
  // stored state as it was.
  cls.def_property_readonly("concepts", [](const PyMaterializedState& self) {
    py::dict out;
    for (const auto& [id, attributes] : self.value.concepts) {
      out[py_text(id)] = create_node_attributes_object(attributes);
    }
    return out;
  });
  // Shares the row conversion with edge reads, so equal neighbouring fields are the same Python
  // object within one list, but not between two accesses.
  cls.def_property_readonly("edges", [](const PyMaterializedState& self) {
    return edge_beliefs_to_list(self.value.edges);
  });
  cls.def_property_readonly("predates_recorded_history", [](const PyMaterializedState& self) {
    return self.value.predates_recorded_history;
  });
  // Prints the stored timestamp text without render_timestamp, so repr does not raise for an
  // instant that the `timestamp` getter cannot render. It takes sizes from the core containers and
  // builds no dict or list.
  cls.def("__repr__", [](const PyMaterializedState& self) {
    const MaterializedState& s = self.value;
    return "<korvane.MaterializedState at=" + s.timestamp +
           " concepts=" + std::to_string(s.concepts.size()) +
           " edges=" + std::to_string(s.edges.size()) +
           (s.predates_recorded_history ? " predates_recorded_history" : "") + ">";
  });
}

constexpr const char* kChainCheckDoc =
    "Whether snapshot composition agrees with a fold from genesis (D-092).\n\n"
    "The anchors are reported, never compared: they differ in ordinary operation. Each "
    "disagreement list keeps at most CHAIN_CHECK_SAMPLE_LIMIT entries; `truncated` says that "
    "one of them reached it, so its length is not the count.";

constexpr auto kDiverged = method_signature("diverged");

void build_chain_check(py::module_ scope) {
  py::class_<PyChainCheck> cls(scope, "ChainCheck", kChainCheckDoc, py::is_final());
  cls.def_property_readonly(
      "timestamp", [](const PyChainCheck& self) { return render_timestamp(self.value.timestamp); });
  cls.def_property_readonly("composed_anchor",
                            [](const PyChainCheck& self) { return self.value.composed_anchor; });
  cls.def_property_readonly("folded_anchor",
                            [](const PyChainCheck& self) { return self.value.folded_anchor; });
  cls.def_property_readonly("composed_concepts",
                            [](const PyChainCheck& self) { return self.value.composed_concepts; });
  cls.def_property_readonly("folded_concepts",
                            [](const PyChainCheck& self) { return self.value.folded_concepts; });
  cls.def_property_readonly("composed_edges",
                            [](const PyChainCheck& self) { return self.value.composed_edges; });
  cls.def_property_readonly("folded_edges",
                            [](const PyChainCheck& self) { return self.value.folded_edges; });
  // Builds a new list on each access, as `edge_disagreements` does, so a caller may sort or trim
  // its copy.
  cls.def_property_readonly("concept_disagreements", [](const PyChainCheck& self) {
    return py_text_list(self.value.concept_disagreements);
  });
  cls.def_property_readonly("edge_disagreements", [](const PyChainCheck& self) {
    return py_text_list(self.value.edge_disagreements);
  });
  cls.def_property_readonly("truncated",
                            [](const PyChainCheck& self) { return self.value.truncated; });
  // Registered as a method and not as a property: Python code has to call it, since a bare
  // `check.diverged` is a method object and therefore true in a condition.
  def_method(
      cls, kDiverged, [](const PyChainCheck& self) { return self.value.diverged(); },
      "Whether either disagreement list is non-empty, whatever the anchors say.");
  // Asks the same core function as the Python method, so the two cannot disagree, and spells the
  // answer as Python writes its booleans.
  cls.def("__repr__", [](const PyChainCheck& self) {
    return "<korvane.ChainCheck at=" + self.value.timestamp +
           " diverged=" + (self.value.diverged() ? "True" : "False") + ">";
  });
}

// ---- archive reports ----

constexpr const char* kArchiveReportDoc =
    "What one archive session moved to cold storage.\n\n"
    "What one archive session moved: an archive at a cutoff, a branch archive, or one window "
    "of a windowed archive.\n\n"
    "`links_archived` and `log_entries_archived` count rows newly written to the archive file; "
    "`concepts_archived` counts concepts removed from the main file. `blobs_archived` counts "
    "blobs moved out because no hot log entry names them and they were last put before the "
    "cutoff, `blobs_restored` archive-only blobs copied back because a hot entry names them "
    "again (the archive keeps its copy), `blob_scan_bytes` the log payload bytes read to decide "
    "(all three 0 from a branch archive). `horizon` is the lowest seq_id left in the hot log, "
    "None only when it is empty.";

// Spells an absent value the way Python would: an empty optional gives None, 0 gives 0 and 41
// gives 41.
std::string optional_decimal(const std::optional<int64_t>& value) {
  return value ? std::to_string(*value) : std::string("None");
}

void build_archive_report(py::module_ scope) {
  py::class_<PyArchiveReport> cls(scope, "ArchiveReport", kArchiveReportDoc, py::is_final());
  cls.def_property_readonly("links_archived",
                            [](const PyArchiveReport& self) { return self.value.links_archived; });
  cls.def_property_readonly("concepts_archived", [](const PyArchiveReport& self) {
    return self.value.concepts_archived;
  });
  cls.def_property_readonly("log_entries_archived", [](const PyArchiveReport& self) {
    return self.value.log_entries_archived;
  });
  // Presence decides, not the number, so a horizon of 0 is returned as 0 and stays distinct from
  // None. The explicit return type is needed because the two branches return different pybind11
  // types.
  cls.def_property_readonly("horizon", [](const PyArchiveReport& self) -> py::object {
    if (!self.value.horizon) return py::none();
    return py::int_(*self.value.horizon);
  });
  cls.def_property_readonly("blobs_archived",
                            [](const PyArchiveReport& self) { return self.value.blobs_archived; });
  cls.def_property_readonly("blobs_restored",
                            [](const PyArchiveReport& self) { return self.value.blobs_restored; });
  cls.def_property_readonly("blob_scan_bytes",
                            [](const PyArchiveReport& self) { return self.value.blob_scan_bytes; });
  // Covers the row, blob and horizon figures but omits blob_scan_bytes, which has to be read from
  // its property.
  cls.def("__repr__", [](const PyArchiveReport& self) {
    const ArchiveReport& r = self.value;
    return "<korvane.ArchiveReport links=" + std::to_string(r.links_archived) +
           " concepts=" + std::to_string(r.concepts_archived) +
           " log=" + std::to_string(r.log_entries_archived) +
           " blobs=" + std::to_string(r.blobs_archived) +
           " restored=" + std::to_string(r.blobs_restored) +
           " horizon=" + optional_decimal(r.horizon) + ">";
  });
}

constexpr const char* kRehydrateReportDoc =
    "What one rehydration moved back out of cold storage (0.9.0, C3, D-131).\n\n"
    "What one rehydration brought back: `concepts_rehydrated` (ids the archive file did not "
    "hold are skipped, so it can be smaller than the list given) and `rowids_reassigned` (of "
    "those, how many could not keep their former rowid_pk).";

void build_rehydrate_report(py::module_ scope) {
  py::class_<PyRehydrateReport> cls(scope, "RehydrateReport", kRehydrateReportDoc, py::is_final());
  // Both figures are fixed when the report is made; reading them later does not look at the
  // database again.
  cls.def_property_readonly("concepts_rehydrated", [](const PyRehydrateReport& self) {
    return self.value.concepts_rehydrated;
  });
  cls.def_property_readonly("rowids_reassigned", [](const PyRehydrateReport& self) {
    return self.value.rowids_reassigned;
  });
  cls.def("__repr__", [](const PyRehydrateReport& self) {
    return "<korvane.RehydrateReport concepts=" + std::to_string(self.value.concepts_rehydrated) +
           " rowids_reassigned=" + std::to_string(self.value.rowids_reassigned) + ">";
  });
}

// ---- ReadPlan ----

constexpr auto kReadPlan =
    signature("ReadPlan", keyword_only("branch", "None"), keyword_only("valid", "None"),
              keyword_only("recorded", "None"), keyword_only("limit", "None"));
constexpr std::string_view kReadPlanDoc =
    "The lineage, the two instants, and the ceiling a read is taken under.\n\n"
    "The qualifiers of one edge read, given to Database.edges: the lineage (None for the "
    "trunk), the valid-time instant (None for the moment of the read), the transaction-time "
    "instant (None for current belief) and the row ceiling (None for every row).";

// Turns Python arguments into a core plan in a fixed order: binding, the kinds of branch and
// limit, the branch name, then `valid`, then `recorded`. The first failure raises and no object is
// made. The order decides which error a caller with several bad arguments sees: a limit of the
// wrong kind is reported before an unreadable `valid`.
PyReadPlan make_read_plan(const py::args& args, const py::kwargs& kwargs) {
  const auto a = bind<kReadPlan>(args, kwargs);
  // The kinds of branch and limit are checked before anything is converted.
  std::optional<std::string> branch = a.optional_str("branch");
  // Read here but stored last, so that its check comes ahead of the branch validation and the
  // timestamp conversions.
  const std::optional<uint64_t> limit = a.optional("limit", arg_uint64);
  ReadPlan plan;
  // An absent branch stays unset and is not replaced by a name; the getter then returns None and
  // equality sees the same empty field.
  if (branch) plan.branch = validate_branch_arg(std::move(*branch));
  const py::handle valid = a.get("valid");
  // A null handle and an explicit None both leave the instant unset, so the moment of the read is
  // not frozen when the plan is built.
  if (valid && !valid.is_none()) plan.valid = coerce_timestamp(valid);
  const py::handle recorded = a.get("recorded");
  // Handled independently of `valid`: either instant may be given without the other, and the two
  // are not compared here.
  if (recorded && !recorded.is_none()) plan.recorded = coerce_timestamp(recorded);
  plan.limit = limit;
  return PyReadPlan{std::move(plan)};
}

// None, or Some(...) around the value; texts in quoted form.
std::string optional_field(const std::optional<std::string>& text) {
  // The wrapper keeps an unset field apart from a text that reads None: the first prints as None,
  // the second as Some(...) around the quoted text.
  return text ? "Some(" + quote_text(*text) + ")" : "None";
}

void build_read_plan(py::module_ scope) {
  // The string made by doc() is a temporary that lives until the end of this statement. That is
  // long enough, because pybind11 copies the docstring while it creates the type.
  py::class_<PyReadPlan> cls(scope, "ReadPlan", kReadPlan.doc(kReadPlanDoc).c_str(),
                             py::is_final());
  // Without this the class could not be created from Python; signature, docstring and argument
  // binding all come from the same kReadPlan, so a parameter changed there must be changed in
  // make_read_plan as well.
  def_constructor(cls, kReadPlan, make_read_plan);
  cls.def_property_readonly(
      "branch", [](const PyReadPlan& self) { return py_optional_text(self.value.branch); });
  // Renders the stored instant on access, so Python gets the converted form back and not
  // necessarily the object it passed in.
  cls.def_property_readonly("valid", [](const PyReadPlan& self) -> py::object {
    return self.value.valid ? render_timestamp(*self.value.valid) : py::none();
  });
  cls.def_property_readonly("recorded", [](const PyReadPlan& self) -> py::object {
    return self.value.recorded ? render_timestamp(*self.value.recorded) : py::none();
  });
  // A limit of 0 comes back as 0; None is returned solely when no ceiling was set.
  cls.def_property_readonly("limit", [](const PyReadPlan& self) -> py::object {
    if (!self.value.limit) return py::none();
    return py::int_(*self.value.limit);
  });
  // Compares the stored plans, that is, the arguments after validation and conversion, not as the
  // caller wrote them.
  def_equality<PyReadPlan>(
      cls, [](const PyReadPlan& x, const PyReadPlan& y) { return x.value == y.value; });
  // A plan made with limit=10 alone prints ReadPlan(branch=None, valid=None, recorded=None,
  // limit=Some(10)). The Some(...) form is for reading; it is not Python that rebuilds the plan.
  // Instants appear as stored text.
  cls.def("__repr__", [](const PyReadPlan& self) {
    const ReadPlan& p = self.value;
    return "ReadPlan(branch=" + optional_field(p.branch) + ", valid=" + optional_field(p.valid) +
           ", recorded=" + optional_field(p.recorded) +
           ", limit=" + (p.limit ? "Some(" + std::to_string(*p.limit) + ")" : std::string("None")) +
           ")";
  });
}

}  // namespace

// Takes the state by value and moves it into the wrapper, so a caller that passes an rvalue avoids
// copying the concepts and edges. The Python object then owns them.
py::object create_materialized_state_object(MaterializedState value) {
  return py::cast(PyMaterializedState{std::move(value)});
}

py::object create_chain_check_object(ChainCheck value) {
  return py::cast(PyChainCheck{std::move(value)});
}

py::object create_archive_report_object(ArchiveReport value) {
  return py::cast(PyArchiveReport{std::move(value)});
}

// Owns the vector, so each report can be moved out of it. List order follows vector order, and an
// empty vector gives an empty list. If creating an object raises, the partly filled list is
// released with the exception.
py::list archive_reports_to_list(std::vector<ArchiveReport> reports) {
  py::list out(reports.size());
  for (size_t i = 0; i < reports.size(); ++i) {
    out[i] = create_archive_report_object(std::move(reports[i]));
  }
  return out;
}

py::object create_rehydrate_report_object(RehydrateReport value) {
  return py::cast(PyRehydrateReport{std::move(value)});
}

void add_read_plan_class(py::module_& module) {
  add_class<PyReadPlan>(module, "ReadPlan", build_read_plan);
}

// Registers the classes whose objects the create functions above return; it must run before the
// first of them is called, since py::cast fails for an unregistered type.
void add_temporal_value_classes(py::module_& module) {
  add_class<PyMaterializedState>(module, "MaterializedState", build_materialized_state);
  add_class<PyArchiveReport>(module, "ArchiveReport", build_archive_report);
  add_class<PyRehydrateReport>(module, "RehydrateReport", build_rehydrate_report);
  add_class<PyChainCheck>(module, "ChainCheck", build_chain_check);
}

}  // namespace korvane::python
