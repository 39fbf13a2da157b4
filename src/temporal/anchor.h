// Anchor snapshots and the checks of the snapshot chain.
//
// An anchor is one snapshot file holding the state at one instant, built from the
// newest usable snapshot at or before it plus the log rows after that: so snapshots
// form a chain, and the two checks here compare a state composed from the chain with
// one built independently. Neither check repairs or deletes anything; a divergence is
// data, not an error.
//
// Threading: runs on the calling thread over the connection it is given; the file
// work runs on the same thread (there is no separate blocking pool).
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "error.h"
#include "temporal/materialized_state.h"

namespace korvane::sql {
class Connection;
}

namespace korvane::temporal {

// Reconstructs the state at `ts` (with `snapshots_dir` as the anchor source) and writes
// it as one snapshot file, then prunes the directory. Returns the written file's path.
// Failure: the reconstruction's error (nothing written), or SnapshotWriteFailed.
[[nodiscard]] Result<std::filesystem::path> anchor_snapshot(
    const sql::Connection& conn, std::string_view ts,
    const std::optional<std::filesystem::path>& archive_path,
    const std::filesystem::path& snapshots_dir);

// The state at `ts` composed from the snapshot chain against a fold of the whole log.
// Failure: either reconstruction's error (the composed side's first).
[[nodiscard]] Result<ChainCheck> verify_snapshot_chain(
    const sql::Connection& conn, std::string_view ts,
    const std::optional<std::filesystem::path>& archive_path,
    const std::filesystem::path& snapshots_dir);

// The newest snapshot against its re-derivation from the one before it plus the rows
// between them, among the snapshots of this file's history (log_cut.h) at instants up to
// the newest stamp `conn`'s view of the file holds (reconstruct.h, invariant 5). None with fewer than two usable
// snapshots of different seq_anchor.
// Failure: the re-derivation's error.
[[nodiscard]] Result<std::optional<ChainCheck>> check_newest_link(
    const sql::Connection& conn, const std::optional<std::filesystem::path>& archive_path,
    const std::filesystem::path& snapshots_dir);

}  // namespace korvane::temporal
