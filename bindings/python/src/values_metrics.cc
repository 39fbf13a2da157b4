// The hold-time metrics report classes (values_metrics.h).
#include "values_metrics.h"

#include <string>
#include <vector>

#include "convert/durations.h"
#include "convert/texts.h"
#include "registry.h"

namespace korvane::python {
namespace {

// Requires a count of zero or more. The cast to unsigned would turn -1 into 18446744073709551615,
// a huge duration instead of an error.
py::object micros_to_timedelta(std::chrono::microseconds micros) {
  return duration_to_timedelta(Duration::from_micros(static_cast<uint64_t>(micros.count())));
}

// Copies each row into its own Python object, so the rows stay valid after the snapshot they came
// from is gone. The list is created at full size with unset slots, so the loop has to fill each
// one. No rows give an empty list, not None.
py::list kind_rows(const std::vector<KindMetrics>& rows) {
  py::list out(rows.size());
  for (size_t i = 0; i < rows.size(); ++i)
    out[i] = py::cast(PyKindMetrics{rows[i]});
  return out;
}

// With bounds of 10 and 100, say, a hold of 10 counts in the first bucket, 11 in the second and
// 101 in the final one.
constexpr const char* kKindMetricsDoc =
    "One command kind's hold-time statistics.\n\n"
    "Durations are whole microseconds. `buckets` counts each hold in the first bucket whose "
    "bound in BUCKET_BOUNDS_MICROS it does not exceed, then every longer hold in a final "
    "bucket.";

// Defines no constructor, so Python code cannot make an instance; they come from kind_rows. No
// equality is defined either, so two objects for the same kind compare by identity.
void build_kind_metrics(py::module_ scope) {
  py::class_<PyKindMetrics> cls(scope, "KindMetrics", kKindMetricsDoc, py::is_final());
  cls.def_property_readonly(
      "kind", [](const PyKindMetrics& self) { return py_text(self.value.kind); },
      "The command kind's own name, as the write actor counts it: \"assert_edge\", "
      "\"shadow_rebuild\" and so on.");
  cls.def_property_readonly(
      "turns", [](const PyKindMetrics& self) { return self.value.turns; },
      "How many times the actor took the write connection for this kind.");
  cls.def_property_readonly(
      "over_budget", [](const PyKindMetrics& self) { return self.value.over_budget; },
      "Of those, how many exceeded this kind's budget. Always 0 for a budget-exempt kind.");
  cls.def_property_readonly(
      "mean", [](const PyKindMetrics& self) { return micros_to_timedelta(self.value.mean); });
  cls.def_property_readonly(
      "longest", [](const PyKindMetrics& self) { return micros_to_timedelta(self.value.longest); });
  cls.def_property_readonly(
      "buckets",
      [](const PyKindMetrics& self) {
        // A new list on each read, so a caller may change it without touching the stored counts.
        // Entry i belongs to entry i of bucket_bounds_micros(), and the last entry has no bound of
        // its own.
        py::list out(self.value.buckets.size());
        for (size_t i = 0; i < self.value.buckets.size(); ++i)
          out[i] = py::int_(self.value.buckets[i]);
        return out;
      },
      "Counts per `BUCKET_BOUNDS_MICROS`, plus a final overflow bucket \u2014 so this\n"
      "is one longer than the bounds list.");
  cls.def("__repr__", [](const PyKindMetrics& self) {
    return "<korvane.KindMetrics " + std::string(self.value.kind) +
           " turns=" + std::to_string(self.value.turns) +
           " over_budget=" + std::to_string(self.value.over_budget) + ">";
  });
}

constexpr const char* kMetricsSnapshotDoc =
    "What the write actor held the write connection for (§5.10, D-079).\n\n"
    "A sample, not a consistent cut: each counter is read once, without a common lock, so "
    "while the actor works the fields may come from slightly different moments.";

constexpr auto kViolations = method_signature("violations");
constexpr auto kExemptCosts = method_signature("exempt_costs");

// The members that return rows build them anew on each access, so reading `kinds` twice gives
// equal data in different objects. A caller that loops over the rows should keep the list instead
// of asking again.
void build_metrics_snapshot(py::module_ scope) {
  py::class_<PyMetricsSnapshot> cls(scope, "MetricsSnapshot", kMetricsSnapshotDoc, py::is_final());
  def_method(
      cls, kViolations,
      [](const PyMetricsSnapshot& self) { return kind_rows(self.value.violations()); },
      "**The kinds whose holds exceeded their budget.** Most over-budget turns first; equal "
      "counts keep the kinds' own order.");
  def_method(
      cls, kExemptCosts,
      [](const PyMetricsSnapshot& self) { return kind_rows(self.value.exempt_costs()); },
      "**What the budget-exempt kinds cost**, longest hold first. Only kinds that ran at "
      "least once are listed.");
  cls.def_property_readonly(
      "kinds",
      [](const PyMetricsSnapshot& self) {
        // The snapshot also holds rows for kinds that never ran, and these are dropped here. Turns
        // of 3, 0 and 1 leave the first and third rows, in their original order.
        std::vector<KindMetrics> seen;
        for (const KindMetrics& row : self.value.kinds) {
          if (row.turns != 0) seen.push_back(row);
        }
        return kind_rows(seen);
      },
      "Every kind that has been seen at least once.");
  cls.def_property_readonly(
      "turns", [](const PyMetricsSnapshot& self) { return self.value.turns; },
      "Total turns across all kinds.");
  // The return type is spelled out because the two returns have different types, None and a tuple,
  // from which a lambda cannot deduce one.
  cls.def_property_readonly(
      "longest",
      [](const PyMetricsSnapshot& self) -> py::object {
        // Must come before the dereference below: with no hold recorded the optional is empty, and
        // reading it would be undefined behaviour.
        if (!self.value.longest) return py::none();
        const auto& [kind, hold] = *self.value.longest;
        // The kind is stored as a command kind value here and not as text, so it is turned into
        // its name first.
        return py::make_tuple(py_text(command_kind_name(kind)), micros_to_timedelta(hold));
      },
      "`(kind, duration)` of the single longest hold, or `None` if nothing ran.");
  cls.def_property_readonly(
      "depth_samples", [](const PyMetricsSnapshot& self) { return self.value.depth_samples; },
      "How many queue-depth samples the means below are drawn from.");
  cls.def_property_readonly(
      "high_depth_mean", [](const PyMetricsSnapshot& self) { return self.value.high_depth_mean; },
      "Mean high-priority queue depth when the actor looked.");
  cls.def_property_readonly(
      "high_depth_max", [](const PyMetricsSnapshot& self) { return self.value.high_depth_max; });
  cls.def_property_readonly(
      "low_depth_mean", [](const PyMetricsSnapshot& self) { return self.value.low_depth_mean; });
  cls.def_property_readonly("low_depth_max",
                            [](const PyMetricsSnapshot& self) { return self.value.low_depth_max; });
  cls.def_property_readonly(
      "low_starved_turns",
      [](const PyMetricsSnapshot& self) { return self.value.low_starved_turns; },
      "Turns spent on high-priority work while low-priority work was queued.");
  cls.def_property_readonly(
      "low_starved_run_max",
      [](const PyMetricsSnapshot& self) { return self.value.low_starved_run_max; },
      "The most turns any single low-priority command has waited.");
  cls.def("__repr__", [](const PyMetricsSnapshot& self) {
    // Counts kinds, not turns: one kind with five turns over its budget adds one. The list of
    // violations is built just to be counted, so this costs more than the stored counters.
    return "<korvane.MetricsSnapshot turns=" + std::to_string(self.value.turns) +
           " violations=" + std::to_string(self.value.violations().size()) + ">";
  });
}

constexpr const char* kRebuildReportDoc =
    "What a rebuild of `links_current` did, and what it left behind.\n\n"
    "What a repair of links_current did: the rows it holds afterwards and the drift "
    "measured after the repair.\n\n"
    "Returned only for a repair that left no drift; a repair that did not is "
    "RebuildFailedError. Two reports with the same counts compare equal; reports are not "
    "hashable.";

void build_rebuild_report(py::module_ scope) {
  py::class_<PyRebuildReport> cls(scope, "RebuildReport", kRebuildReportDoc, py::is_final());
  cls.def_property_readonly("rows_rebuilt",
                            [](const PyRebuildReport& self) { return self.value.rows_rebuilt; });
  cls.def_property_readonly(
      "drift_after", [](const PyRebuildReport& self) { return self.value.drift_after; },
      "Drift measured **after** the rebuild, so `0` is the success condition.");
  // Angle brackets mark text that is not a constructor call, since this class has no constructor
  // to call.
  cls.def("__repr__", [](const PyRebuildReport& self) {
    return "<korvane.RebuildReport rows=" + std::to_string(self.value.rows_rebuilt) +
           " drift_after=" + std::to_string(self.value.drift_after) + ">";
  });
  // Delegates to the core's comparison, so a field added to the core report is covered here if the
  // core compares it.
  def_equality<PyRebuildReport>(
      cls, [](const PyRebuildReport& a, const PyRebuildReport& b) { return a.value == b.value; });
}

// ---- CheckpointReport ----

constexpr const char* kCheckpointReportDoc =
    "What a `checkpoint()` did (W6.4, D-156).\n\n"
    "What one checkpoint did: a FULL pass, then a TRUNCATE pass.\n\n"
    "A caller about to copy the database file reads `busy` first: a busy checkpoint may have "
    "moved only some frames.";

constexpr auto kIsComplete = method_signature("is_complete");

// The two frame counts come from different passes and must not be added or compared. If the FULL
// pass moves 120 frames and the TRUNCATE pass then empties the log, the report reads log_frames 0
// and checkpointed_frames 120, which is a full success.
void build_checkpoint_report(py::module_ scope) {
  py::class_<PyCheckpointReport> cls(scope, "CheckpointReport", kCheckpointReportDoc,
                                     py::is_final());
  cls.def_property_readonly(
      "busy", [](const PyCheckpointReport& self) { return self.value.busy; },
      "True when SQLite gave up waiting for a reader or writer. Either pass counts.");
  cls.def_property_readonly(
      "log_frames", [](const PyCheckpointReport& self) { return self.value.log_frames; },
      "Frames left in the WAL afterwards. Read from the TRUNCATE pass.");
  cls.def_property_readonly(
      "checkpointed_frames",
      [](const PyCheckpointReport& self) { return self.value.checkpointed_frames; },
      "Frames moved back into the database file. Read from the FULL pass, because a TRUNCATE "
      "pass that succeeds reports zeros.");
  // Needs both conditions: an empty log is not enough when either pass was busy. The core decides,
  // so Python and C++ callers get the same answer.
  def_method(
      cls, kIsComplete, [](const PyCheckpointReport& self) { return self.value.is_complete(); },
      "True when the WAL was fully reclaimed: not busy, and nothing left.");
  cls.def("__repr__", [](const PyCheckpointReport& self) {
    // The std::string is needed to start the chain, as two character pointers cannot be added. The
    // parentheses keep the conditional from taking in the rest of the expression.
    return std::string("CheckpointReport(busy=") + (self.value.busy ? "True" : "False") +
           ", log_frames=" + std::to_string(self.value.log_frames) +
           ", checkpointed_frames=" + std::to_string(self.value.checkpointed_frames) + ")";
  });
}

}  // namespace

// Wraps the counts without looking at them; a repair that left drift has to be turned into its
// error before this call. The class must be registered by then, or pybind11 cannot convert the
// value.
py::object create_rebuild_report_object(RebuildReport value) {
  return py::cast(PyRebuildReport{value});
}

// Makes an object for a busy checkpoint as well: busy is a result to be read, not an error raised
// here.
py::object create_checkpoint_report_object(CheckpointReport value) {
  return py::cast(PyCheckpointReport{value});
}

void add_checkpoint_report_class(py::module_& module) {
  add_class<PyCheckpointReport>(module, "CheckpointReport", build_checkpoint_report);
}

// The snapshot is taken by value and moved into the Python object, which then owns it alone; later
// turns of the actor do not change it.
py::object create_metrics_snapshot_object(MetricsSnapshot value) {
  return py::cast(PyMetricsSnapshot{std::move(value)});
}

// Returns a new list of plain ints on each call, in the order of the core's bounds, so changing it
// does not affect how holds are counted. It is one entry shorter than `buckets`.
py::list bucket_bounds_micros() {
  py::list bounds;
  for (const uint64_t bound : kBucketBoundsMicros)
    bounds.append(py::int_(bound));
  return bounds;
}

// Both classes are needed together: the rows that a MetricsSnapshot returns are KindMetrics
// objects, and converting them fails if that class is not registered.
void add_metrics_value_classes(py::module_& module) {
  add_class<PyKindMetrics>(module, "KindMetrics", build_kind_metrics);
  add_class<PyMetricsSnapshot>(module, "MetricsSnapshot", build_metrics_snapshot);
}

void add_rebuild_report_class(py::module_& module) {
  add_class<PyRebuildReport>(module, "RebuildReport", build_rebuild_report);
}

}  // namespace korvane::python
