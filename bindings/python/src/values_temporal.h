// The temporal result classes: MaterializedState (the world as believed at an
// instant), the archive reports ArchiveReport and RehydrateReport, and ChainCheck
// (whether the snapshot chain agrees with a fold of the log).
//
// Invariant: instances wrap one core value unchanged, are made only by the system (no
// constructor) and never change; collections are converted anew on every getter call.
// Threading: every member runs with the interpreter lock held; values are immutable
// and may be shared between threads.
// Failure: a getter raises InvalidTimestampError for a stored instant it cannot render
// (convert/timestamps.h); nothing else fails but Python's own allocation.
#pragma once

#include <pybind11/pybind11.h>

#include <span>
#include <vector>

#include "archive/archive_report.h"
#include "temporal/materialized_state.h"
#include "temporal/read_plan.h"

namespace korvane::python {

namespace py = pybind11;

struct PyMaterializedState {
  MaterializedState value;
};

struct PyArchiveReport {
  ArchiveReport value;
};

struct PyRehydrateReport {
  RehydrateReport value;
};

struct PyChainCheck {
  ChainCheck value;
};

// ReadPlan: the one class here that Python constructs; its fields are checked and
// canonicalised by the constructor, so a plan that exists is one the core accepts.
struct PyReadPlan {
  ReadPlan value;
};

// One tuple per row: (source, target, edge_type, valid_from, valid_to, branch), instants
// rendered. An edge read hands back its rows with the interpreter lock held, so this is
// the part of the read that several threads cannot overlap: a field equal to the same
// field of the row before reuses that row's (immutable) object instead of building
// another, which in the typical read (one edge type, a few instants, one branch, runs of
// one source) leaves about one new object per row instead of six.
py::list edge_beliefs_to_list(std::span<const EdgeBelief> edges);
// The same without the branch: (source, target, edge_type, valid_from, valid_to).
py::list as_of_edges_to_list(std::span<const AsOfEdge> edges);

py::object create_materialized_state_object(MaterializedState value);
py::object create_chain_check_object(ChainCheck value);
py::object create_archive_report_object(ArchiveReport value);
// A new list of new ArchiveReport objects, in order.
py::list archive_reports_to_list(std::vector<ArchiveReport> reports);
py::object create_rehydrate_report_object(RehydrateReport value);

// Adds MaterializedState, ArchiveReport, RehydrateReport, then ChainCheck.
void add_temporal_value_classes(py::module_& module);
// Adds ReadPlan.
void add_read_plan_class(py::module_& module);

}  // namespace korvane::python
