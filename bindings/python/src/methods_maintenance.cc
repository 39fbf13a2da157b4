// The Database methods of maintenance and metrics: analyze, optimize, rebuild_fts,
// metrics, and the links_current integrity trio audit_current, rebuild_current and
// rebuild_current_chunked. Each has the shape methods.h describes; none takes an
// argument.
#include "convert/arguments.h"
#include "methods.h"
#include "registry.h"
#include "values_metrics.h"

namespace korvane::python {
namespace {

// ---- analyze, optimize, rebuild_fts ----

constexpr auto kAnalyze = method_signature("analyze");
constexpr std::string_view kAnalyzeDoc =
    "Refreshes the planner's statistics (ANALYZE) at low priority. Meant for after a bulk "
    "import, or any change of a table's size by an order of magnitude.";

// A signature without parameters. The functions behind such signatures take only the database and
// never call bind, so a parameter added here would also need a function that accepts and reads it.
constexpr auto kOptimize = method_signature("optimize");
constexpr std::string_view kOptimizeDoc =
    "Re-analyses only what has gone stale (PRAGMA optimize): nothing on an idle store, so it "
    "is safe to call on a schedule. close() runs it as well.";

constexpr auto kRebuildFts = method_signature("rebuild_fts");
constexpr std::string_view kRebuildFtsDoc =
    "Rebuilds the full-text index of concept titles and contents from the concepts table, at "
    "low priority.";

// The three share one shape: a job without arguments or result.
template <Status (Database::*Job)()>
py::object maintenance(PyDatabase& self) {
  // Job is a template argument, so the lambda can use it without capturing anything. A failed
  // Status becomes a Python exception in unwrap_call; success has nothing to report, hence the
  // None below.
  unwrap_call(self.with_handle([](Database& db) { return (db.*Job)(); }));
  return py::none();
}

// ---- metrics ----

constexpr auto kMetrics = method_signature("metrics");
constexpr std::string_view kMetricsDoc =
    "What the write actor has held the write connection for, per command kind, as a "
    "MetricsSnapshot. Never waits for the write actor.";

// The snapshot is fetched inside the guarded call and turned into a Python object only after that
// call has returned, since the lambda runs without the interpreter lock.
py::object metrics(PyDatabase& self) {
  return create_metrics_snapshot_object(
      unwrap_call(self.with_handle([](Database& db) { return db.metrics(); })));
}

// ---- links_current integrity ----

constexpr auto kAuditCurrent = method_signature("audit_current");
constexpr std::string_view kAuditCurrentDoc =
    "Compares links_current with a fresh projection of links and returns 0 when they agree. "
    "A read, not a command: it never waits for the write actor. Drift is a repairable "
    "inconsistency of a derived table, not damage to the ledger; it raises "
    "CurrentDriftError with the number of rows that differ, counted both ways, so a count "
    "above 0 never comes back as a value.";

constexpr auto kRebuildCurrent = method_signature("rebuild_current");
constexpr std::string_view kRebuildCurrentDoc =
    "Repairs links_current from links in one transaction and one hold of the write "
    "connection, auditing the result before it commits, and returns a RebuildReport. "
    "RebuildFailedError means the repair ran and did not repair; links_current is then as "
    "it was.";

constexpr auto kRebuildCurrentChunked = method_signature("rebuild_current_chunked");
constexpr std::string_view kRebuildCurrentChunkedDoc =
    "The same repair as rebuild_current without the single hold: re-derives links_current "
    "in place, a range of a few hundred edge intervals per short turn of the write actor. "
    "A range that already agrees is only read; one that differs is made exact in one "
    "transaction, and the rebuild then rests about as long, so other writers, of any "
    "process, keep their turn at the write lock, and readers never see a range half "
    "re-derived. At the end it lays any of the table's indexes and triggers that is "
    "missing. Returns a RebuildReport whose rows_rebuilt is the "
    "table's row count at the end. Writes and archive sessions between the turns leave "
    "the result exact. Calls on one handle run one after the other. An EngineError (a "
    "busy write lock past the timeout, say) keeps the ranges already re-derived; the call "
    "may simply be made again.";

// Drift arrives as a failed result, so it leaves through unwrap_call as an exception and never
// reaches py::int_. Callers should therefore catch the error and not test the returned number.
py::object audit_current(PyDatabase& self) {
  return py::int_(unwrap_call(self.with_handle([](Database& db) { return db.audit_current(); })));
}

// Both repairs return Result<RebuildReport>, so one template serves them. The member pointer's
// type is part of the template, and a Database method with arguments or another result would not
// compile here. A failed repair raises before a report object is made.
template <Result<RebuildReport> (Database::*Repair)()>
py::object rebuild(PyDatabase& self) {
  return create_rebuild_report_object(
      unwrap_call(self.with_handle([](Database& db) { return (db.*Repair)(); })));
}

}  // namespace

// Each template instantiation is a function of its own, so it can be registered by address like
// the handwritten ones. The compiler checks that the job has the right shape, but not that the
// name, the job and the text belong together: analyze and optimize have the same type, and
// swapping them would still compile. Another job without arguments or result needs only a
// signature, a text and a line here.
void def_maintenance_methods(DatabaseClass& cls) {
  def_method(cls, kAnalyze, &maintenance<&Database::analyze>, kAnalyzeDoc);
  def_method(cls, kOptimize, &maintenance<&Database::optimize>, kOptimizeDoc);
  def_method(cls, kRebuildFts, &maintenance<&Database::rebuild_fts>, kRebuildFtsDoc);
  def_method(cls, kMetrics, &metrics, kMetricsDoc);
  def_method(cls, kAuditCurrent, &audit_current, kAuditCurrentDoc);
  def_method(cls, kRebuildCurrent, &rebuild<&Database::rebuild_current>, kRebuildCurrentDoc);
  def_method(cls, kRebuildCurrentChunked, &rebuild<&Database::rebuild_current_chunked>,
             kRebuildCurrentChunkedDoc);
}

}  // namespace korvane::python
