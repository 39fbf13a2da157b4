// The Database methods that read the ledger as it was believed at an instant and check
// the snapshot chain: reconstruct, verify_snapshot_chain, verify_last_link and
// reconstruct_on; and the edge reads: edges (a ReadPlan) and query_as_of_edges. Each has
// the shape methods.h describes.
#include <optional>
#include <string>
#include <vector>

#include "convert/arguments.h"
#include "convert/timestamps.h"
#include "methods.h"
#include "registry.h"
#include "values_temporal.h"

namespace korvane::python {
namespace {

// ---- reconstruct ----

constexpr auto kReconstruct = method_signature("reconstruct", param("ts"));
constexpr std::string_view kReconstructDoc =
    "The world as believed at transaction time `ts` (None for the newest), every lineage "
    "included: folded from the newest snapshot at or before `ts`, then the log replayed "
    "forward. A missing snapshot makes it slower, never wrong.";

// None is passed straight to coerce_timestamp, which gives the open end, and that is how the
// newest state is asked for. A None check that substituted the clock's present, as
// query_as_of_edges does, would change the meaning.
py::object reconstruct(PyDatabase& self, const py::args& args, const py::kwargs& kwargs) {
  const auto a = bind<kReconstruct>(args, kwargs);
  const std::string instant = coerce_timestamp(a.get("ts"));
  // unwrap_call runs first, so a failed reconstruction raises before any state object is created.
  return create_materialized_state_object(
      unwrap_call(self.with_handle([&](Database& db) { return db.reconstruct(instant); })));
}

// ---- reconstruct_on ----

constexpr auto kReconstructOn = method_signature("reconstruct_on", param("ts"), param("branch"));
constexpr std::string_view kReconstructOnDoc =
    "The world at transaction time `ts` as one lineage saw it: each ancestor cut at its own "
    "fork point, each edge key taken from the nearest lineage that holds it, concepts "
    "narrowed to the lineage. On a store that never forked it is reconstruct(), snapshots "
    "included; on a forked one it folds from the start of the log without snapshots. "
    "`branch` is looked up as given: a name that is not registered raises "
    "UnknownBranchError.";

// `branch` is required and must be a str; there is no None for the trunk here, unlike in
// query_as_of_edges. The name is not checked for registration in this function, so an unknown one
// fails inside the core call.
py::object reconstruct_on(PyDatabase& self, const py::args& args, const py::kwargs& kwargs) {
  const auto a = bind<kReconstructOn>(args, kwargs);
  // The branch is checked before the instant is converted.
  const std::string branch = a.str("branch");
  const std::string instant = coerce_timestamp(a.get("ts"));
  return create_materialized_state_object(unwrap_call(
      self.with_handle([&](Database& db) { return db.reconstruct_on(instant, branch); })));
}

// ---- verify_snapshot_chain ----

constexpr auto kVerifySnapshotChain = method_signature("verify_snapshot_chain", param("ts"));
constexpr std::string_view kVerifySnapshotChainDoc =
    "Compares the state at `ts` composed through the snapshots with an independent fold of "
    "the whole log. Reports and does not repair; it costs a fold of the whole log.";

// A mismatch between the two folds is data in the returned ChainCheck, so a caller has to inspect
// the object: a normal return does not mean the chain agreed. Exceptions are for an instant that
// cannot be converted or a call that failed.
py::object verify_snapshot_chain(PyDatabase& self, const py::args& args, const py::kwargs& kwargs) {
  const auto a = bind<kVerifySnapshotChain>(args, kwargs);
  const std::string instant = coerce_timestamp(a.get("ts"));
  return create_chain_check_object(unwrap_call(
      self.with_handle([&](Database& db) { return db.verify_snapshot_chain(instant); })));
}

// ---- verify_last_link ----

constexpr auto kVerifyLastLink = method_signature("verify_last_link");
constexpr std::string_view kVerifyLastLinkDoc =
    "Re-derives the newest snapshot from the one before it and compares them; None when "
    "fewer than two snapshots exist. Catches a defect where it is introduced, not one "
    "inherited from further back. Reports and does not repair.";

// Takes no args or kwargs and so does no binding, unlike the other methods here; def_method has to
// accept this shape as well.
py::object verify_last_link(PyDatabase& self) {
  std::optional<ChainCheck> check =
      unwrap_call(self.with_handle([](Database& db) { return db.verify_last_link(); }));
  // None means there was no pair of snapshots to compare, which is not the same as a check that
  // passed. With one snapshot the result is None; with two or more it is a ChainCheck.
  return check ? create_chain_check_object(std::move(*check)) : py::none();
}

// ---- edges ----

constexpr auto kEdges = method_signature("edges", param("plan"));
constexpr std::string_view kEdgesDoc =
    "Every edge one ReadPlan names, as a list of 6-tuples (source, target, edge_type, "
    "valid_from, valid_to, branch), the last field the lineage whose row holds the belief. "
    "A plan without a valid instant is read at one stamp of the store's clock. Topology "
    "only, in no defined order; with a limit, at most that many rows.";

py::list edges(PyDatabase& self, const py::args& args, const py::kwargs& kwargs) {
  const auto a = bind<kEdges>(args, kwargs);
  // The plan gets a local of its own because the lambda below moves it into the core. Moving from
  // the Python object's value instead could leave the caller holding an emptied ReadPlan that
  // fails to work a second time.
  ReadPlan plan = a.instance<PyReadPlan>("plan", "ReadPlan").value;
  // The move makes this lambda good for a single run: a second run would pass a moved-from plan.
  EdgeRead read =
      unwrap_call(self.with_handle([&](Database& db) { return db.edges(std::move(plan)); }));
  // Only the rows are handed to Python. They keep the order the core gave them, which callers may
  // not rely on.
  return edge_beliefs_to_list(read.rows);
}

// ---- query_as_of_edges ----

constexpr auto kQueryAsOfEdges =
    method_signature("query_as_of_edges", param("ts", "None"), keyword_only("branch", "None"));
constexpr std::string_view kQueryAsOfEdgesDoc =
    "The edges under current belief at valid instant `ts` (None: one stamp of the store's "
    "clock) on `branch` (None: the trunk), as 5-tuples (source, target, edge_type, "
    "valid_from, valid_to), in no defined order and without a ceiling.";

// Makes one core call when `ts` is given and two when it is not: the first fixes the instant and
// the second reads the edges at it.
py::list query_as_of_edges(PyDatabase& self, const py::args& args, const py::kwargs& kwargs) {
  const auto a = bind<kQueryAsOfEdges>(args, kwargs);
  // The branch's kind is checked before the instant is looked at; its name is passed as
  // given, so the core names an unregistered or malformed one in UnknownBranchError.
  const std::optional<std::string> branch = a.optional_str("branch");
  const py::handle ts = a.get("ts");
  std::string instant;
  // An omitted `ts` and an explicit None are both caught before coerce_timestamp. It would turn
  // None into the open end, and the edges would be read at that instant rather than at the present
  // of the store's clock.
  if (ts && !ts.is_none()) {
    instant = coerce_timestamp(ts);
  } else {
    // The stamp comes from the store's own clock rather than the system's, so a store running on a
    // substituted clock answers by that clock.
    instant = unwrap_call(self.with_handle([](Database& db) { return db.clock().now(); }));
  }
  std::vector<AsOfEdge> rows = unwrap_call(self.with_handle([&](Database& db) {
    // An empty name selects the trunk. Otherwise the view borrows from `branch`, a local that
    // outlives the call, so no copy of the name is made.
    std::optional<std::string_view> name;
    if (branch) name = *branch;
    return db.query_as_of_edges(instant, name);
  }));
  return as_of_edges_to_list(rows);
}

}  // namespace

// The signature given here must be the one the function binds with. verify_last_link is the
// exception, as it binds nothing and its signature serves the registration alone.
void def_temporal_methods(DatabaseClass& cls) {
  def_method(cls, kReconstruct, &reconstruct, kReconstructDoc);
  def_method(cls, kVerifySnapshotChain, &verify_snapshot_chain, kVerifySnapshotChainDoc);
  def_method(cls, kVerifyLastLink, &verify_last_link, kVerifyLastLinkDoc);
  def_method(cls, kReconstructOn, &reconstruct_on, kReconstructOnDoc);
  def_method(cls, kEdges, &edges, kEdgesDoc);
  def_method(cls, kQueryAsOfEdges, &query_as_of_edges, kQueryAsOfEdgesDoc);
}

}  // namespace korvane::python
