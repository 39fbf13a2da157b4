// The Database methods that read the ledger as it was believed at an instant and check
// the snapshot chain: reconstruct, verify_snapshot_chain, verify_last_link and
// reconstruct_on. Each has the shape methods.h describes.
#include <optional>
#include <string>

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

py::object reconstruct(PyDatabase& self, const py::args& args, const py::kwargs& kwargs) {
  const auto a = bind<kReconstruct>(args, kwargs);
  const std::string instant = coerce_timestamp(a.get("ts"));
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

py::object verify_last_link(PyDatabase& self) {
  std::optional<ChainCheck> check =
      unwrap_call(self.with_handle([](Database& db) { return db.verify_last_link(); }));
  return check ? create_chain_check_object(std::move(*check)) : py::none();
}

}  // namespace

void def_temporal_methods(DatabaseClass& cls) {
  def_method(cls, kReconstruct, &reconstruct, kReconstructDoc);
  def_method(cls, kVerifySnapshotChain, &verify_snapshot_chain, kVerifySnapshotChainDoc);
  def_method(cls, kVerifyLastLink, &verify_last_link, kVerifyLastLinkDoc);
  def_method(cls, kReconstructOn, &reconstruct_on, kReconstructOnDoc);
}

}  // namespace korvane::python
