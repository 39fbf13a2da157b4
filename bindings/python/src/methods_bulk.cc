// The chunked bulk methods: bulk_import, bulk_import_deferred, write_concepts and
// write_analytics_annotations.
// Each has the shape methods.h describes, with the bulk call's hooks around the guarded
// call (bulk_hooks.h): the rows are read first, then `progress`, then `cancel`, so a
// malformed argument is refused before the handle is entered and nothing is written.
#include <utility>
#include <vector>

#include "bulk_hooks.h"
#include "convert/arguments.h"
#include "methods.h"
#include "registry.h"
#include "values_ledger.h"

namespace korvane::python {
namespace {

// Room for the rows of a sequence argument, when it tells its length.
template <class Row>
void reserve_for(std::vector<Row>& rows, py::handle given) {
  // A null handle or an argument that is no sequence, such as a generator, gets no reservation.
  // The vector then simply grows as rows are pushed.
  if (!given || !PySequence_Check(given.ptr())) return;
  const Py_ssize_t size = PySequence_Size(given.ptr());
  if (size > 0) rows.reserve(static_cast<size_t>(size));
  // PySequence_Size returns -1 with a Python error set when the object cannot tell its length. The
  // length is only a hint here, so the error is dropped; left pending, it would surface in some
  // unrelated later call.
  if (size < 0) PyErr_Clear();
}

// The load with the interpreter lock released, then its outcome as the method's result.
template <class Load>
py::object run_bulk(PyDatabase& self, BulkCall& call, Load load) {
  // The load must not touch Python objects itself, which is why its rows were copied into C++
  // values beforehand. The lambdas passed as `load` hold references to the caller's locals, which
  // is sound because the call completes before run_bulk returns.
  BulkResult outcome = unwrap_call(self.with_handle([&](Database& db) { return load(db); }));
  // The outcome goes through the same BulkCall that supplied the hooks, because an exception
  // raised by the progress callable or a signal handler has to replace the load's own result. This
  // runs after with_handle, as building the int needs the interpreter lock.
  return py::int_(call.finish(outcome));
}

// ---- bulk_import ----

constexpr auto kBulkImport =
    method_signature("bulk_import", param("edges"), keyword_only("progress", "None"),
                     keyword_only("cancel", "None"));
constexpr std::string_view kBulkImportDoc =
    "Asserts every edge of the sequence in chunks, each chunk one transaction under its own "
    "recorded_at stamp, and returns how many were written. Chunks are sized so that each holds "
    "the write actor about 3 ms, so other writers run between them; a failure keeps the chunks "
    "already committed, and the exception's `written` counts their rows. Every edge is checked "
    "before the first chunk is sent. `progress`, when given, is called after each chunk with a "
    "dict {\"written\", \"total\", \"rows\", \"held_ms\"}; an exception it raises stops the load "
    "at the next chunk and is raised in its place. `cancel` is a CancelToken. Called on the "
    "main thread, the load also runs the handlers of pending signals between chunks, within "
    "a tenth of a second and a chunk of the signal (up to a second while another Python "
    "thread keeps the interpreter busy): Ctrl-C's KeyboardInterrupt (or any "
    "exception a handler raises) stops it at that chunk boundary and is raised like a progress "
    "exception, its `written` counting the committed rows, which "
    "stay; a handler that cancels a CancelToken given to the call ends it with "
    "BulkCancelledError.";

// The `edges` argument of both edge loads, every edge checked before anything is queued.
template <typename Bound>
std::vector<EdgeAssertion> collect_edges(const Bound& a) {
  // The function is a template because the type bind returns depends on the signature constant,
  // and the two edge loads have different constants.
  std::vector<EdgeAssertion> edges;
  reserve_for(edges, a.get("edges"));
  a.template for_each<PyEdgeAssertion>(
      "edges", "korvane.EdgeAssertion", [&](const PyEdgeAssertion& edge) {
        // The size is read before the push, so it is the zero-based position of the edge being
        // checked: the third edge is checked with 2. Pushing first would make an error point at
        // the next position.
        check_edge_payload(a.arg("edges"), edges.size(), edge.value);
        // The value is copied out of the Python object, so the load can later run without the
        // interpreter lock and without depending on what the caller does with the sequence.
        edges.push_back(edge.value);
      });
  return edges;
}

// Edges are collected before the BulkCall is built, so when both an edge and `cancel` are wrong,
// the edge is what gets reported.
py::object bulk_import(PyDatabase& self, const py::args& args, const py::kwargs& kwargs) {
  const auto a = bind<kBulkImport>(args, kwargs);
  std::vector<EdgeAssertion> edges = collect_edges(a);
  BulkCall call(a.get("progress"), a.arg("cancel"));
  // The edges are moved into the engine, so this lambda can run only once; a second run would load
  // an empty or unspecified vector.
  return run_bulk(self, call,
                  [&](Database& db) { return db.bulk_import(std::move(edges), call.hooks()); });
}

// ---- bulk_import_deferred ----

constexpr auto kBulkImportDeferred =
    method_signature("bulk_import_deferred", param("edges"), keyword_only("progress", "None"),
                     keyword_only("cancel", "None"));
constexpr std::string_view kBulkImportDeferredDoc =
    "As bulk_import, for large loads: drops the trigger that keeps links_current (the current "
    "state of every edge) in step with each new link, loads the chunks, restores the trigger "
    "and re-derives links_current once in a chunked rebuild, which is much cheaper than "
    "keeping it up to date link by link. The trigger is restored and links_current rebuilt "
    "however the load ends (finished, failed part-way or cancelled); until then reads through "
    "links_current do not see the loaded edges. Because the chunks cannot check each other's "
    "edges while the trigger is away, the edges are first checked against each other as one "
    "sequence (OverlappingIntervalError, SingleOpenViolationError) before anything is "
    "written. A failed restore, then a failed rebuild, is raised in place of the load's own "
    "error (or, when the progress callable raised, attached to that exception as "
    "__cause__); `written` counts the rows the load committed.";

// Argument handling matches bulk_import step for step, including the check of each edge by
// collect_edges. The comparison of edges with one another and the handling of the trigger belong
// to the engine call, not to this function.
py::object bulk_import_deferred(PyDatabase& self, const py::args& args, const py::kwargs& kwargs) {
  const auto a = bind<kBulkImportDeferred>(args, kwargs);
  std::vector<EdgeAssertion> edges = collect_edges(a);
  // `progress` is passed as the plain value, `cancel` as an Argument, which also carries the label
  // an error message needs to name it.
  BulkCall call(a.get("progress"), a.arg("cancel"));
  return run_bulk(self, call, [&](Database& db) {
    return db.bulk_import_deferred(std::move(edges), call.hooks());
  });
}

// ---- write_concepts ----

constexpr auto kWriteConcepts =
    method_signature("write_concepts", param("concepts"), keyword_only("progress", "None"),
                     keyword_only("cancel", "None"));
constexpr std::string_view kWriteConceptsDoc =
    "Upserts every ConceptUpsert of the sequence in chunks, each chunk one transaction under "
    "its own recorded_at stamp, and returns how many were written. Every concept is checked "
    "before the first chunk is sent, as upsert_concept checks it (an empty interval raises "
    "InvalidTimestampError), and an id given twice raises InvalidIdError naming it. A "
    "failure keeps the chunks already committed; the exception's `written` counts their rows. "
    "`progress` and `cancel` as for bulk_import.";

// Here the callback only copies rows, with no payload check like the one in collect_edges. The
// interval and repeated-id checks the doc text promises are therefore left to db.write_concepts,
// after the handle is entered but before its first chunk.
py::object write_concepts(PyDatabase& self, const py::args& args, const py::kwargs& kwargs) {
  const auto a = bind<kWriteConcepts>(args, kwargs);
  std::vector<ConceptUpsert> concepts;
  reserve_for(concepts, a.get("concepts"));
  a.for_each<PyConceptUpsert>("concepts", "korvane.ConceptUpsert",
                              [&](const PyConceptUpsert& row) { concepts.push_back(row.value); });
  BulkCall call(a.get("progress"), a.arg("cancel"));
  return run_bulk(self, call, [&](Database& db) {
    return db.write_concepts(std::move(concepts), call.hooks());
  });
}

// ---- write_analytics_annotations ----

constexpr auto kWriteAnnotations =
    method_signature("write_analytics_annotations", param("annotations"),
                     keyword_only("progress", "None"), keyword_only("cancel", "None"));
constexpr std::string_view kWriteAnnotationsDoc =
    "Writes every Annotation of the sequence in chunks, each chunk one transaction stamping "
    "its rows' computed_at, and returns how many were written. A (concept_id, label) pair "
    "written again takes the later value; annotations are not versioned and never reach the "
    "transaction log. NotFoundError when a concept_id names no concept; the chunks before it "
    "stay, and `written` counts their rows. `progress` and `cancel` as for bulk_import.";

// Rows are pushed in the order the sequence yields them, and that order matters: if the same
// (concept_id, label) pair comes first and third, the third row's value is the one that remains.
// Sorting or regrouping them here could change the result.
py::object write_analytics_annotations(PyDatabase& self, const py::args& args,
                                       const py::kwargs& kwargs) {
  const auto a = bind<kWriteAnnotations>(args, kwargs);
  std::vector<Annotation> annotations;
  reserve_for(annotations, a.get("annotations"));
  a.for_each<PyAnnotation>("annotations", "korvane.Annotation",
                           [&](const PyAnnotation& row) { annotations.push_back(row.value); });
  // The BulkCall is a local of this function and must outlive the load, since its hooks are used
  // during the load and its finish is called afterwards.
  BulkCall call(a.get("progress"), a.arg("cancel"));
  return run_bulk(self, call, [&](Database& db) {
    return db.write_analytics_annotations(std::move(annotations), call.hooks());
  });
}

}  // namespace

// The two edge loads take identical parameters, so swapping their function pointers would still
// compile and run. Keep each signature, function and doc text together.
void def_bulk_methods(DatabaseClass& cls) {
  def_method(cls, kBulkImport, &bulk_import, kBulkImportDoc);
  def_method(cls, kBulkImportDeferred, &bulk_import_deferred, kBulkImportDeferredDoc);
  def_method(cls, kWriteConcepts, &write_concepts, kWriteConceptsDoc);
  def_method(cls, kWriteAnnotations, &write_analytics_annotations, kWriteAnnotationsDoc);
}

}  // namespace korvane::python
