// The Database methods of maintenance and metrics: analyze, optimize, rebuild_fts and
// metrics. Each has the shape methods.h describes; none takes an argument.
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
  unwrap_call(self.with_handle([](Database& db) { return (db.*Job)(); }));
  return py::none();
}

// ---- metrics ----

constexpr auto kMetrics = method_signature("metrics");
constexpr std::string_view kMetricsDoc =
    "What the write actor has held the write connection for, per command kind, as a "
    "MetricsSnapshot. Never waits for the write actor.";

py::object metrics(PyDatabase& self) {
  return create_metrics_snapshot_object(
      unwrap_call(self.with_handle([](Database& db) { return db.metrics(); })));
}

}  // namespace

void def_maintenance_methods(DatabaseClass& cls) {
  def_method(cls, kAnalyze, &maintenance<&Database::analyze>, kAnalyzeDoc);
  def_method(cls, kOptimize, &maintenance<&Database::optimize>, kOptimizeDoc);
  def_method(cls, kRebuildFts, &maintenance<&Database::rebuild_fts>, kRebuildFtsDoc);
  def_method(cls, kMetrics, &metrics, kMetricsDoc);
}

}  // namespace korvane::python
