// The Database methods that write the ledger: assert_edge, retire_edge, upsert_concept and
// write_bulk_atomic. Each has the shape methods.h describes.
#include <optional>
#include <string>
#include <vector>

#include "convert/arguments.h"
#include "convert/branch_names.h"
#include "convert/timestamps.h"
#include "methods.h"
#include "registry.h"
#include "store/validation.h"
#include "values_ledger.h"

namespace korvane::python {
namespace {

// ---- assert_edge ----

constexpr auto kAssertEdge = method_signature("assert_edge", param("edge"));
constexpr std::string_view kAssertEdgeDoc =
    "Writes one EdgeAssertion as a new link row; nothing is updated in place. Raises "
    "SingleOpenViolationError when the relationship already has an open interval on the "
    "branch (retire it first), OverlappingIntervalError when the interval collides with one "
    "already recorded in the lineage, NotFoundError when an endpoint concept does not exist.";

// The edge is taken into a local first, so moving it into the core at the end cannot empty the
// EdgeAssertion the Python caller still holds.
py::object assert_edge(PyDatabase& self, const py::args& args, const py::kwargs& kwargs) {
  const auto a = bind<kAssertEdge>(args, kwargs);
  EdgeAssertion edge = a.instance<PyEdgeAssertion>("edge", "korvane.EdgeAssertion").value;
  // Runs before the handle is entered, so a refused payload never reaches the store. nullopt
  // stands where write_bulk_atomic passes a position: a single edge has no index to report.
  check_edge_payload(a.arg("edge"), std::nullopt, edge);
  unwrap_call(self.with_handle([&](Database& db) { return db.assert_edge(std::move(edge)); }));
  return py::none();
}

// ---- retire_edge ----

constexpr auto kRetireEdge =
    method_signature("retire_edge", param("source"), param("target"), param("edge_type"),
                     param("valid_from"), param("valid_to"), keyword_only("branch", "None"));
constexpr std::string_view kRetireEdgeDoc =
    "Closes the interval of an edge that starts at `valid_from` by writing its replacement: "
    "a new row with the same weight and properties whose `valid_to` is the moment the "
    "relationship stopped being true. With `branch=` the retirement is the branch's own "
    "(the ancestor's row is untouched); without it, it is written on the trunk. Raises "
    "NotFoundError when the lineage holds no row of that edge starting at `valid_from`.";

// Shared by both refusals in retire_edge, so None and a timestamp equal to the open end read the
// same to the caller.
constexpr std::string_view kRetireToOpenMessage =
    "retire_edge needs an instant for valid_to; None means an open interval, and retiring an "
    "edge to an open end is not a retirement. Pass the moment the relationship stopped being "
    "true.";

// The order of the checks decides which error a call with several faults gets: first the types of
// the texts, then a valid_to of None, then the two timestamps, then an open end in another
// spelling, and last the branch name.
py::object retire_edge(PyDatabase& self, const py::args& args, const py::kwargs& kwargs) {
  const auto a = bind<kRetireEdge>(args, kwargs);
  std::string source = a.str("source");
  std::string target = a.str("target");
  std::string edge_type = a.str("edge_type");
  std::optional<std::string> branch = a.optional_str("branch");
  // Checked here in every spelling of the open end (None, the OPEN text, a datetime at
  // it), not left to the ledger: retiring to the open end closes nothing.
  if (a.get("valid_to").is_none()) throw py::value_error(std::string(kRetireToOpenMessage));
  std::string valid_from = coerce_timestamp(a.get("valid_from"));
  std::string valid_to = coerce_timestamp(a.get("valid_to"));
  // Can only follow the conversion: the comparison is between texts, and coerce_timestamp is what
  // turns a datetime into the text that kOpen can be compared with.
  if (valid_to == kOpen) throw py::value_error(std::string(kRetireToOpenMessage));
  // optional_str settled only that the argument is a string or None; this checks the name itself
  // and keeps what the check returns. Without a branch there is nothing to validate.
  if (branch) branch = validate_branch_arg(std::move(*branch));
  // A given branch selects retire_edge_on, a missing one the trunk's retire_edge. Just one of the
  // two calls runs, so each string is moved once; the strings are spent afterwards, which means
  // the lambda must not be run a second time.
  unwrap_call(self.with_handle([&](Database& db) {
    if (branch) {
      return db.retire_edge_on(std::move(source), std::move(target), std::move(edge_type),
                               std::move(valid_from), std::move(valid_to), std::move(*branch));
    }
    return db.retire_edge(std::move(source), std::move(target), std::move(edge_type),
                          std::move(valid_from), std::move(valid_to));
  }));
  return py::none();
}

// ---- upsert_concept ----

constexpr auto kUpsertConcept = method_signature("upsert_concept", param("concept"));
constexpr std::string_view kUpsertConceptDoc =
    "Inserts a concept, or updates the row of its id, from one ConceptUpsert. Raises "
    "InvalidTimestampError, before anything is queued, when `valid_to` does not lie after "
    "`valid_from` (an empty interval), RecordedAtRegressionError when the stamp would not "
    "move the row forward and CrossLineageError when another lineage holds the id.\n\n"
    "A concept holds one valid interval, the one last saved: saving it again with a later "
    "`valid_from` moves its start, so the reads that test a concept's interval at a valid "
    "instant (the searches with `as_of_valid`, `traverse` with `AttributeMode.AT_TIME`) no "
    "longer find it before the new start. The earlier interval stays in the recorded history "
    "(`reconstruct` at an instant before the save).";

// There is no payload check on this side, unlike for edges: an empty interval or a stamp that does
// not move forward is refused inside the core call and raised by unwrap_call. The concept is
// copied out first, so the caller's ConceptUpsert survives the move.
py::object upsert_concept(PyDatabase& self, const py::args& args, const py::kwargs& kwargs) {
  const auto a = bind<kUpsertConcept>(args, kwargs);
  ConceptUpsert upsert = a.instance<PyConceptUpsert>("concept", "korvane.ConceptUpsert").value;
  unwrap_call(self.with_handle([&](Database& db) { return db.upsert_concept(std::move(upsert)); }));
  return py::none();
}

// ---- write_bulk_atomic ----

constexpr auto kWriteBulkAtomic = method_signature("write_bulk_atomic", param("edges"));
constexpr std::string_view kWriteBulkAtomicDoc =
    "Asserts every edge of the sequence in one transaction under one recorded_at stamp, and "
    "returns how many were written. All or nothing: any failure writes none of them. It is "
    "never chunked, so the write actor, and every other writer of the process, waits for the "
    "whole batch; estimate_bulk_hold(edges) predicts how long. Use bulk_import when the "
    "batch need not be atomic.";

py::object write_bulk_atomic(PyDatabase& self, const py::args& args, const py::kwargs& kwargs) {
  const auto a = bind<kWriteBulkAtomic>(args, kwargs);
  std::vector<EdgeAssertion> edges;
  // Only a hint for reserve, to avoid regrowing the vector on a large batch. Whether the argument
  // is acceptable, and what it contains, is decided by for_each below.
  if (const py::handle given = a.get("edges"); PySequence_Check(given.ptr())) {
    const Py_ssize_t size = PySequence_Size(given.ptr());
    if (size > 0) edges.reserve(static_cast<size_t>(size));
    // A __len__ that raises gives -1 and leaves a Python exception pending. It is cleared because
    // the length is not essential, and a pending exception would confuse the next Python calls. A
    // list of 3 reserves 3 places, an empty one none.
    if (size < 0) PyErr_Clear();
  }
  a.for_each<PyEdgeAssertion>("edges", "korvane.EdgeAssertion", [&](const PyEdgeAssertion& edge) {
    // edges.size() is the index of the edge at hand only because the check comes before push_back:
    // 0 for the first edge, 2 for the third. A refusal here abandons the vector before the handle
    // is entered, so nothing of the batch is written.
    check_edge_payload(a.arg("edges"), edges.size(), edge.value);
    // Copied, not moved: the element still belongs to the caller's sequence.
    edges.push_back(edge.value);
  });
  // The batch goes over in one call, which is what lets the core write it in a single transaction.
  // An empty sequence is not special here and is passed on as an empty vector.
  return py::int_(unwrap_call(
      self.with_handle([&](Database& db) { return db.write_bulk_atomic(std::move(edges)); })));
}

}  // namespace

// Makes the four methods known to the class; each signature constant has to be the one its
// function hands to bind.
void def_ledger_methods(DatabaseClass& cls) {
  def_method(cls, kAssertEdge, &assert_edge, kAssertEdgeDoc);
  def_method(cls, kRetireEdge, &retire_edge, kRetireEdgeDoc);
  def_method(cls, kUpsertConcept, &upsert_concept, kUpsertConceptDoc);
  def_method(cls, kWriteBulkAtomic, &write_bulk_atomic, kWriteBulkAtomicDoc);
}

}  // namespace korvane::python
