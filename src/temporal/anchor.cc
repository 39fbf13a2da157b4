// Anchor snapshots and the snapshot-chain checks.
#include "temporal/anchor.h"

#include "temporal/anchor_guard.h"
#include "temporal/log_cut.h"
#include "temporal/log_sql.h"
#include "temporal/reconstruct.h"
#include "temporal/snapshot_dir.h"

namespace korvane::temporal {

Result<std::filesystem::path> anchor_snapshot(
    const sql::Connection& conn, std::string_view ts,
    const std::optional<std::filesystem::path>& archive_path,
    const std::filesystem::path& snapshots_dir) {
  auto state = reconstruct(conn, ts, archive_path, snapshots_dir);
  if (!state) return fail(std::move(state.error()));
  // The reconstruction has finished reading `snapshots_dir` by this point, so the pruning cannot
  // take away an anchor that this state still has to load.
  return write_snapshot_and_prune(snapshots_dir, std::move(*state));
}

Result<ChainCheck> verify_snapshot_chain(const sql::Connection& conn, std::string_view ts,
                                         const std::optional<std::filesystem::path>& archive_path,
                                         const std::filesystem::path& snapshots_dir) {
  auto composed = reconstruct(conn, ts, archive_path, snapshots_dir);
  if (!composed) return fail(std::move(composed.error()));
  // Passing no snapshot directory leaves this fold without an anchor source, which keeps it
  // independent of the chain; handing it `snapshots_dir` would compare the chain with itself.
  auto folded = reconstruct(conn, ts, archive_path, std::nullopt);
  if (!folded) return fail(std::move(folded.error()));
  return ChainCheck::compare(ts, *composed, *folded);
}

Result<std::optional<ChainCheck>> check_newest_link(
    const sql::Connection& conn, const std::optional<std::filesystem::path>& archive_path,
    const std::filesystem::path& snapshots_dir) {
  auto guard = AnchorGuard::read(conn, archive_path);
  if (!guard) return fail(std::move(guard.error()));
  // Only snapshots this view of the file can re-derive (reconstruct.h, invariant 5).
  auto newest = newest_stamp(conn);
  if (!newest) return fail(std::move(newest.error()));
  // With no stamp there is no upper bound for the snapshot search, so the answer is a successful
  // empty optional, as it is when no pair is found below.
  if (!*newest) return std::optional<ChainCheck>();
  const LogCutCheck cuts(conn, archive_path);
  // The guard and the cut check are built once, before the search, because the callback consults
  // both for each candidate it is given.
  auto pair = load_last_two_snapshots(
      snapshots_dir, **newest,
      [&](const SnapshotCut& cut, const MaterializedState* state, std::string_view at) {
        return admit_anchor(*guard, cuts, cut, state, at);
      });
  if (!pair) return std::optional<ChainCheck>();
  auto& [older, newer] = *pair;
  const std::string ts = newer.timestamp;
  // `older` is consumed here as the starting state, while `newer` stays intact for the comparison.
  // Folding to the newer snapshot's own instant makes the two states comparable.
  auto rederived = reconstruct_from_anchor(conn, ts, archive_path, std::move(older));
  if (!rederived) return fail(std::move(rederived.error()));
  return std::optional<ChainCheck>(ChainCheck::compare(ts, newer, *rederived));
}

}  // namespace korvane::temporal
