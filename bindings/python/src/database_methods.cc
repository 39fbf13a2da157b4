// The Database methods of the store's operations: ledger writes, temporal reads and
// checks, maintenance and metrics. Each converts its arguments with the interpreter
// lock held, runs one core operation through the guarded call, and converts the
// result; argument errors come before every check of the guarded call.
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "convert.h"
#include "database_class.h"
#include "metrics_report.h"
#include "rows.h"
#include "temporal.h"
#include "validation.h"

namespace korvane::python {
namespace {

using DatabaseClass = py::class_<PyDatabase, std::unique_ptr<PyDatabase>>;

// ---- ledger writes ----

// An edge's weight and properties make a malformed argument, not a ledger refusal:
// ValueError naming the call, the argument and the edge, before the handle is entered.
// (The core refuses the same edge with Engine, which would read as an engine fault.)
void check_edge_payload(std::string_view function, std::string_view argument,
                        const EdgeAssertion& edge) {
  // A Status that tests true means the payload was accepted, so a good edge leaves here and only a
  // refusal goes on to build a message.
  Status payload = validate_edge_payload(edge);
  if (payload) return;
  // For an Engine refusal the inner error's own text is used, so the ValueError carries just the
  // reason. Another variant gives a null pointer here and falls back to its full message.
  const auto* malformed = payload.error().as<errors::Engine>();
  // The caller's argument text goes into the message as it stands: `edge` from assert_edge gives
  // "assert_edge() argument 'edge': ..." followed by the reason.
  throw py::value_error(std::string(function) + "() argument '" + std::string(argument) +
                        "': " + (malformed ? malformed->error.message : payload.error().message()));
}

// The first line, closed by `--`, is written in CPython's text-signature form. The function itself
// takes plain args and kwargs, so nothing ties this line to kParams; a change to one must be made
// in the other.
constexpr const char* kAssertEdgeDoc =
    "assert_edge($self, edge)\n--\n\n"
    "Writes one EdgeAssertion as a new link row; nothing is updated in place. Raises "
    "SingleOpenViolationError when the relationship already has an open interval on the "
    "branch (retire it first), OverlappingIntervalError when the interval collides with one "
    "already recorded in the lineage, NotFoundError when an endpoint concept does not exist.";

// Receives the raw positional and keyword arguments and matches them itself through match_args, so
// the accepted names come from kParams and not from the C++ parameter list.
py::object assert_edge(PyDatabase& self, const py::args& args, const py::kwargs& kwargs) {
  static constexpr std::array<Param, 1> kParams = {{{"edge", true}}};
  const auto [edge] = match_args("assert_edge", kParams, 1, args, kwargs);
  // The record is a C++ value of its own. The operation below runs without the interpreter lock,
  // so it must not reach into the Python object, and moving from the record leaves the caller's
  // EdgeAssertion intact.
  EdgeAssertion record =
      arg_instance<PyEdgeAssertion>("assert_edge", "edge", "korvane.EdgeAssertion", edge).value;
  check_edge_payload("assert_edge", "edge", record);
  // Capturing by reference is sound because with_handle returns only after the operation has
  // ended, and the record may be moved because the operation runs at most once. unwrap_call turns
  // a failed result into the raised exception.
  unwrap_call(self.with_handle([&](Database& db) { return db.assert_edge(std::move(record)); }));
  return py::none();
}

constexpr const char* kRetireEdgeDoc =
    "retire_edge($self, source, target, edge_type, valid_from, valid_to, *, branch=None)\n--\n\n"
    "Closes the interval of an edge that starts at `valid_from` by writing its replacement: "
    "a new row with the same weight and properties whose `valid_to` is the moment the "
    "relationship stopped being true. With `branch=` the retirement is the branch's own "
    "(the ancestor's row is untouched); without it, it is written on the trunk. Raises "
    "NotFoundError when the lineage holds no row of that edge starting at `valid_from`.";

constexpr std::string_view kRetireToOpenMessage =
    "retire_edge needs an instant for valid_to; None means an open interval, and retiring an "
    "edge to an open end is not a retirement. Pass the moment the relationship stopped being "
    "true.";

// Checks run in a fixed order, which decides the error seen when several arguments are bad: the
// three texts, the branch's type, None for valid_to, the two timestamps, the open end, then the
// branch's content.
py::object retire_edge(PyDatabase& self, const py::args& args, const py::kwargs& kwargs) {
  static constexpr std::string_view kName = "retire_edge";
  static constexpr std::array<Param, 6> kParams = {{{"source", true},
                                                    {"target", true},
                                                    {"edge_type", true},
                                                    {"valid_from", true},
                                                    {"valid_to", true},
                                                    {"branch"}}};
  // Five of the six parameters may be given by position; `branch` comes after them and is
  // keyword-only, as the `*` in the signature line says. The indexes into `a` follow kParams, so
  // reordering that table means renumbering every use below.
  const auto a = match_args(kName, kParams, 5, args, kwargs);
  std::string source = arg_str(kName, "source", a[0]);
  std::string target = arg_str(kName, "target", a[1]);
  std::string edge_type = arg_str(kName, "edge_type", a[2]);
  // Stays empty when no branch is given, and that emptiness is what later selects the trunk form
  // of the retirement.
  std::optional<std::string> branch = arg_optional_str(kName, "branch", a[5]);
  // Checked here in every spelling of the open end (None, the OPEN text, a datetime at
  // it), not left to the ledger: retiring to the open end closes nothing.
  if (a[4].is_none()) throw py::value_error(std::string(kRetireToOpenMessage));
  std::string valid_from = coerce_timestamp(a[3]);
  std::string valid_to = coerce_timestamp(a[4]);
  // Comparing after the conversion lets one test against kOpen catch both the OPEN text and a
  // datetime at that instant, because both have become the same text by now.
  if (valid_to == kOpen) throw py::value_error(std::string(kRetireToOpenMessage));
  // validate_branch_arg consumes the text and hands back the one to use, so its result has to be
  // stored again. Running it here reports a bad name before the handle is entered.
  if (branch) branch = validate_branch_arg(std::move(*branch));
  // One lambda covers both forms, so its two returns must have the same type; with_handle reads
  // that type to decide whether the operation can fail.
  unwrap_call(self.with_handle([&](Database& db) {
    if (branch) {
      return db.retire_edge_on(std::move(source), std::move(target), std::move(edge_type),
                               std::move(valid_from), std::move(valid_to), std::move(*branch));
    }
    // The strings are moved in both returns, which is fine because a call takes just one of them.
    return db.retire_edge(std::move(source), std::move(target), std::move(edge_type),
                          std::move(valid_from), std::move(valid_to));
  }));
  return py::none();
}

constexpr const char* kUpsertConceptDoc =
    "upsert_concept($self, concept)\n--\n\n"
    "Inserts a concept, or updates the row of its id, from one ConceptUpsert. Raises "
    "RecordedAtRegressionError when the stamp would not move the row forward and "
    "CrossLineageError when another lineage holds the id.";

py::object upsert_concept(PyDatabase& self, const py::args& args, const py::kwargs& kwargs) {
  static constexpr std::array<Param, 1> kParams = {{{"concept", true}}};
  const auto [concept_arg] = match_args("upsert_concept", kParams, 1, args, kwargs);
  // Copied out under the interpreter lock for the same reason as in assert_edge: the core call may
  // only touch C++ data.
  ConceptUpsert record = arg_instance<PyConceptUpsert>("upsert_concept", "concept",
                                                       "korvane.ConceptUpsert", concept_arg)
                             .value;
  unwrap_call(self.with_handle([&](Database& db) { return db.upsert_concept(std::move(record)); }));
  return py::none();
}

constexpr const char* kWriteBulkAtomicDoc =
    "write_bulk_atomic($self, edges)\n--\n\n"
    "Asserts every edge of the sequence in one transaction under one recorded_at stamp, and "
    "returns how many were written. All or nothing: any failure writes none of them. It is "
    "never chunked, so the write actor, and every other writer of the process, waits for the "
    "whole batch; estimate_bulk_hold(edges) predicts how long. Use bulk_import when the "
    "batch need not be atomic.";

// Works in two phases: every edge is checked and copied with the interpreter lock held, then the
// whole vector goes to the core in one call. A bad edge in the first phase raises before the
// handle is entered, so nothing has been written.
py::object write_bulk_atomic(PyDatabase& self, const py::args& args, const py::kwargs& kwargs) {
  static constexpr std::string_view kName = "write_bulk_atomic";
  static constexpr std::array<Param, 1> kParams = {{{"edges", true}}};
  const auto [edges] = match_args(kName, kParams, 1, args, kwargs);
  std::vector<EdgeAssertion> records;
  // The length serves only to reserve memory. An argument that is absent or no sequence skips this
  // block and is left for for_each_instance to judge.
  if (edges && PySequence_Check(edges.ptr())) {
    const Py_ssize_t size = PySequence_Size(edges.ptr());
    if (size > 0) records.reserve(static_cast<size_t>(size));
    // A negative size means `__len__` raised. The hint is dispensable, so the error is dropped;
    // left pending, it would disturb the Python calls that follow.
    if (size < 0) PyErr_Clear();
  }
  for_each_instance<PyEdgeAssertion>(
      kName, "edges", "korvane.EdgeAssertion", edges, [&](const PyEdgeAssertion& edge) {
        // The vector's size is the index of the edge in hand, because each edge is appended only
        // after passing its check. With edges 0 and 1 accepted, a bad third one is reported as
        // 'edges[2]'.
        check_edge_payload(kName, "edges[" + std::to_string(records.size()) + "]", edge.value);
        records.push_back(edge.value);
      });
  // The count is turned into a Python int only after with_handle has re-taken the interpreter
  // lock.
  return py::int_(unwrap_call(
      self.with_handle([&](Database& db) { return db.write_bulk_atomic(std::move(records)); })));
}

// ---- temporal reads and checks ----

constexpr const char* kReconstructDoc =
    "reconstruct($self, ts)\n--\n\n"
    "The world as believed at transaction time `ts` (None for the newest), every lineage "
    "included: folded from the newest snapshot at or before `ts`, then the log replayed "
    "forward. A missing snapshot makes it slower, never wrong.";

py::object reconstruct(PyDatabase& self, const py::args& args, const py::kwargs& kwargs) {
  static constexpr std::array<Param, 1> kParams = {{{"ts", true}}};
  const auto [ts] = match_args("reconstruct", kParams, 1, args, kwargs);
  // Converted before the guarded call because reading a Python datetime or str needs the
  // interpreter lock; the operation then sees only the finished text.
  const std::string instant = coerce_timestamp(ts);
  return create_materialized_state_object(
      unwrap_call(self.with_handle([&](Database& db) { return db.reconstruct(instant); })));
}

constexpr const char* kVerifySnapshotChainDoc =
    "verify_snapshot_chain($self, ts)\n--\n\n"
    "Compares the state at `ts` composed through the snapshots with an independent fold of "
    "the whole log. Reports and does not repair; it costs a fold of the whole log.";

py::object verify_snapshot_chain(PyDatabase& self, const py::args& args, const py::kwargs& kwargs) {
  static constexpr std::array<Param, 1> kParams = {{{"ts", true}}};
  const auto [ts] = match_args("verify_snapshot_chain", kParams, 1, args, kwargs);
  // A timestamp that cannot be converted raises here, before the costly fold of the log is
  // started.
  const std::string instant = coerce_timestamp(ts);
  return create_chain_check_object(unwrap_call(
      self.with_handle([&](Database& db) { return db.verify_snapshot_chain(instant); })));
}

constexpr const char* kVerifyLastLinkDoc =
    "verify_last_link($self)\n--\n\n"
    "Re-derives the newest snapshot from the one before it and compares them; None when "
    "fewer than two snapshots exist. Catches a defect where it is introduced, not one "
    "inherited from further back. Reports and does not repair.";

py::object verify_last_link(PyDatabase& self) {
  // Two outcomes are kept apart: a failure raises inside unwrap_call, while an empty optional is a
  // successful answer that becomes None.
  std::optional<ChainCheck> check =
      unwrap_call(self.with_handle([](Database& db) { return db.verify_last_link(); }));
  return check ? create_chain_check_object(std::move(*check)) : py::none();
}

// ---- maintenance and metrics ----

constexpr const char* kAnalyzeDoc =
    "analyze($self)\n--\n\n"
    "Refreshes the planner's statistics (ANALYZE) at low priority. Meant for after a bulk "
    "import, or any change of a table's size by an order of magnitude.";
constexpr const char* kOptimizeDoc =
    "optimize($self)\n--\n\n"
    "Re-analyses only what has gone stale (PRAGMA optimize): nothing on an idle store, so it "
    "is safe to call on a schedule. close() runs it as well.";
constexpr const char* kRebuildFtsDoc =
    "rebuild_fts($self)\n--\n\n"
    "Rebuilds the full-text index of concept titles and contents from the concepts table, at "
    "low priority.";
constexpr const char* kMetricsDoc =
    "metrics($self)\n--\n\n"
    "What the write actor has held the write connection for, per command kind, as a "
    "MetricsSnapshot. Never waits for the write actor.";

// The member function is a template argument, so each instance is an ordinary function that `def`
// can register, and the lambda needs no capture to reach Job.
template <Status (Database::*Job)()>
py::object maintenance(PyDatabase& self) {
  unwrap_call(self.with_handle([](Database& db) { return (db.*Job)(); }));
  return py::none();
}

py::object metrics(PyDatabase& self) {
  // unwrap_call is needed even for a plain read of counters, since the guarded call itself can
  // fail on a closed or forked handle.
  return create_metrics_snapshot_object(
      unwrap_call(self.with_handle([](Database& db) { return db.metrics(); })));
}

}  // namespace

// Functions taking args and kwargs do their own matching, while for those taking only self
// pybind11 rejects surplus arguments with a TypeError. A new method needs its function, its doc
// text and a line here.
void def_database_methods(DatabaseClass& cls) {
  cls.def("assert_edge", &assert_edge, kAssertEdgeDoc);
  cls.def("retire_edge", &retire_edge, kRetireEdgeDoc);
  cls.def("upsert_concept", &upsert_concept, kUpsertConceptDoc);
  cls.def("write_bulk_atomic", &write_bulk_atomic, kWriteBulkAtomicDoc);
  cls.def("reconstruct", &reconstruct, kReconstructDoc);
  cls.def("verify_snapshot_chain", &verify_snapshot_chain, kVerifySnapshotChainDoc);
  cls.def("verify_last_link", &verify_last_link, kVerifyLastLinkDoc);
  cls.def("analyze", &maintenance<&Database::analyze>, kAnalyzeDoc);
  cls.def("optimize", &maintenance<&Database::optimize>, kOptimizeDoc);
  cls.def("rebuild_fts", &maintenance<&Database::rebuild_fts>, kRebuildFtsDoc);
  cls.def("metrics", &metrics, kMetricsDoc);
}

}  // namespace korvane::python
