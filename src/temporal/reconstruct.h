// Reconstruction at a transaction-time instant: what the ledger believed at ts, from the
// newest usable snapshot plus the log rows after it, reaching into the archive file
// when rows have been archived out of the hot log.
//
// Invariants:
//  (1) Snapshots are a cache: a missing or unreadable one, or one of another history
//      than this file's log (log_cut.h), makes the answer slower, never different.
//  (2) The hot log alone answers whenever its newest row is at or before ts; the
//      archive is attached only when the probe cannot tell otherwise.
//  (3) A cold fold runs on a short-lived connection of its own with the archive
//      attached as `cold`, so the caller's connection never carries an attachment and
//      concurrent cold folds cannot detach each other's.
//  (4) A branch archive is an event at its instant: the whole ledger holds the
//      archived branch's rows at instants before it and not from it on, whichever of
//      the hot log, the archive file and the snapshots answers, and whenever it is
//      asked. The archive also logs the event in the hot log at its instant (a row of a
//      table the fold passes over), so invariant (2) stays exact: from the hot log's
//      newest row on, every branch archive lies in the past.
//  (5) A fold answers from the caller's view of the file: a snapshot at an instant past
//      the newest stamp that view holds (log_sql.h, newest_stamp) is never its anchor.
//      Another handle may have written it since the view began, holding commits the
//      view lacks, among them a branch archive the view's guard cannot know of.
// Threading: each function runs on the calling thread over the connection it is
// given (a query-only reader); nothing here writes. Failure: Engine for a failing
// query, ReplayCorrupt / PayloadVersion from the fold, ReplayCorrupt(0, ...) when the
// archive is needed and unavailable.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "branch/branch_records.h"
#include "error.h"
#include "temporal/materialized_state.h"

namespace korvane::sql {
class Connection;
}

namespace korvane::temporal {

class AnchorGuard;

enum class RecordedHistory : uint8_t {
  kAnswered,    // the hot log answers (ts is not before recorded history)
  kPredates,    // nothing was ever recorded at or before ts: the empty, flagged state
  kCannotTell,  // rows were archived out of the hot log and ts lies before its head
};

// The archive file counts as present when its metadata can be read and its length is
// above zero.
bool archive_file_present(const std::filesystem::path& path);

// True when the newest hot recorded_at is at or before ts (false for an empty log).
[[nodiscard]] Result<bool> newest_recorded_at_covers(const sql::Connection& conn,
                                                     std::string_view ts);

// The probe without an archive.
[[nodiscard]] Result<RecordedHistory> recorded_history_gate(const sql::Connection& conn,
                                                            std::string_view ts);

// With a present archive: kAnswered when the hot head covers ts, else kCannotTell
// (never kPredates). Otherwise recorded_history_gate.
[[nodiscard]] Result<RecordedHistory> probe_recorded_history(
    const sql::Connection& conn, std::string_view ts,
    const std::optional<std::filesystem::path>& archive_path);

// True unless the gate answers kCannotTell.
[[nodiscard]] Result<bool> recorded_instant_reachable(const sql::Connection& conn,
                                                      std::string_view ts);

// Where the hot log begins, for error reasons. Never fails.
std::string hot_log_horizon(const sql::Connection& conn);

// The fold at `ts` onto `anchor` (or from the start of the log), after the probe.
[[nodiscard]] Result<MaterializedState> reconstruct_from_anchor(
    const sql::Connection& conn, std::string_view ts,
    const std::optional<std::filesystem::path>& archive_path,
    std::optional<MaterializedState> anchor);

// What `lineage` (non-empty, nearest first) recorded at or before `ts`, folded from the
// start of the log with no snapshot: a snapshot keeps no recorded_at that an ancestor's
// cutoff could be compared against. Each entry's rows count from its branch's fork
// instant (`forked_at`, parallel to `lineage`, as Lineage carries it; empty or none: from
// the start) up to its cutoff, so the rows an earlier branch of a reused name left in
// the archive are never read. With the archive file present, it is folded too only when
// it holds such a row of one of the lineage's branches at or before that branch's bound
// (the earlier of ts and its cutoff); otherwise, and without the file wherever the hot
// log reaches ts, the hot log alone answers. Edges are left unresolved (one belief per
// branch of the lineage). Requires: `ts` canonical.
[[nodiscard]] Result<MaterializedState> fold_lineage(
    const sql::Connection& conn, std::string_view ts,
    const std::optional<std::filesystem::path>& archive_path,
    std::span<const AncestryEntry> lineage, std::span<const std::optional<std::string>> forked_at);

// The newest snapshot at or before `ts` in `snapshots_dir` (when given) that is a cut of
// this file's log (log_cut.h) and that the AnchorGuard admits as the anchor at `ts`,
// then reconstruct_from_anchor. Requires: `ts` canonical.
[[nodiscard]] Result<MaterializedState> reconstruct(
    const sql::Connection& conn, std::string_view ts,
    const std::optional<std::filesystem::path>& archive_path,
    const std::optional<std::filesystem::path>& snapshots_dir);

// The same with a guard the caller has already read on `conn`.
[[nodiscard]] Result<MaterializedState> reconstruct(
    const sql::Connection& conn, std::string_view ts,
    const std::optional<std::filesystem::path>& archive_path,
    const std::optional<std::filesystem::path>& snapshots_dir, const AnchorGuard& guard);

}  // namespace korvane::temporal
