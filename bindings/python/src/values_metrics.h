// The report classes of the write actor's hold-time metrics: MetricsSnapshot (what
// Database.metrics() returns) and KindMetrics (one row of it per command kind); and
// the reports of two maintenance commands: RebuildReport (what the two repairs of
// links_current return) and CheckpointReport (what Database.checkpoint() returns).
//
// Invariant: an instance holds its own copy of one core value, is made only by the
// system (no constructor) and never changes; lists are built anew on every access,
// of new KindMetrics objects each holding a copy of its row.
// Threading: every member runs with the interpreter lock held and never releases it;
// values are immutable and may be shared between threads.
// Failure: nothing here fails but Python's own allocation (a hold too long for a
// timedelta, which no clock reaches, would raise OverflowError).
#pragma once

#include <pybind11/pybind11.h>

#include "integrity/rebuild_report.h"
#include "metrics_snapshot.h"
#include "writer/checkpoint_report.h"

namespace korvane::python {

namespace py = pybind11;

struct PyKindMetrics {
  KindMetrics value;
};

struct PyMetricsSnapshot {
  MetricsSnapshot value;
};

struct PyRebuildReport {
  RebuildReport value;
};

py::object create_metrics_snapshot_object(MetricsSnapshot value);
py::object create_rebuild_report_object(RebuildReport value);

// The bucket bounds of every KindMetrics, in microseconds, as a new list of ints (the
// module's BUCKET_BOUNDS_MICROS).
py::list bucket_bounds_micros();

// Adds KindMetrics, then MetricsSnapshot.
void add_metrics_value_classes(py::module_& module);

// Adds RebuildReport.
void add_rebuild_report_class(py::module_& module);

// ---- CheckpointReport ----

struct PyCheckpointReport {
  CheckpointReport value;
};

py::object create_checkpoint_report_object(CheckpointReport value);

// Adds CheckpointReport.
void add_checkpoint_report_class(py::module_& module);

}  // namespace korvane::python
