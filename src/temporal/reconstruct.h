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
//  (6) The hot log's gap mark (log_integrity) tells whether an archive at a cutoff ever
//      moved a row out of it; a branch archive leaves the mark as it was and accounts
//      for what it moved with its event, which names the oldest row it moved
//      (archive/branch_archive.h, invariant 5). While the mark is clear, every row a
//      registered lineage reads is hot, so a lineage read needs no archive file at any
//      instant, and the whole ledger needs it only at an instant from an event's oldest
//      row to the event's own, where it holds that branch's rows. An event is no row of
//      any lineage: the reach of a lineage read ends at the newest of the other rows.
//  (7) An archive file begun after the hot log had lost rows to an earlier file that is
//      gone (archive_reader.h, invariant 4) answers with the hot log only from the
//      instant it was begun at, the newest the hot log held then; before it, a fold
//      that needs the archive fails as without the file, its reason naming both.
// Threading: each function runs on the calling thread over the connection it is
// given (a query-only reader); nothing here writes. Failure: Engine for a failing
// query, ReplayCorrupt / PayloadVersion from the fold, ReplayCorrupt(0, ...) when the
// archive is needed and unavailable or lacks rows (invariant 7).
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
  kCannotTell,  // rows the answer may hold were archived out of the hot log
};

// Whom a read answers for (invariant 6).
enum class ReadScope : uint8_t {
  kLedger,   // the whole ledger: reconstruct, and the chain checks composed like it
  kLineage,  // one registered lineage, which never holds an archived branch's rows
};

// The archive file counts as present when its metadata can be read and its length is
// above zero.
bool archive_file_present(const std::filesystem::path& path);

// What the hot log alone can answer at ts for `scope` (invariant 6). With the gap mark
// set: kAnswered when the newest row (of a lineage, for kLineage) is at or before ts,
// else kCannotTell. With it clear: kCannotTell for the ledger at an instant a branch
// archive's rows answer for; otherwise kPredates when nothing was recorded by ts in
// either log (the archived rows' oldest instants are in the events), else kAnswered.
[[nodiscard]] Result<RecordedHistory> recorded_history_gate(const sql::Connection& conn,
                                                            std::string_view ts,
                                                            ReadScope scope = ReadScope::kLedger);

// True unless the gate answers kCannotTell for a lineage: whether a read of one
// registered lineage at ts (an edge read, a walk, a load) can fold the hot log alone.
[[nodiscard]] Result<bool> recorded_instant_reachable(const sql::Connection& conn,
                                                      std::string_view ts);

// Where the hot log begins, for error reasons. Never fails.
std::string hot_log_horizon(const sql::Connection& conn);

// The fold at `ts` onto `anchor` (or from the start of the log), after the gate; the
// archive file is read only when the gate cannot tell.
[[nodiscard]] Result<MaterializedState> reconstruct_from_anchor(
    const sql::Connection& conn, std::string_view ts,
    const std::optional<std::filesystem::path>& archive_path,
    std::optional<MaterializedState> anchor);

// What `lineage` (non-empty, nearest first) recorded at or before `ts`, folded from the
// start of the log with no snapshot: a snapshot keeps no recorded_at that an ancestor's
// cutoff could be compared against. Each entry's rows count from its branch's fork
// instant (`forked_at`, parallel to `lineage`, as Lineage carries it; empty or none: from
// the start) up to its cutoff, so the rows an earlier branch of a reused name left in
// the archive are never read. While the gap mark is clear the hot log alone answers
// (invariant 6). Otherwise, with the archive file present, it is folded too only when
// it holds such a row of one of the lineage's branches at or before that branch's bound
// (the earlier of ts and its cutoff); and without the file the hot log answers wherever
// it reaches ts. Edges are left unresolved (one belief per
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
