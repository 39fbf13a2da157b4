// Reconstruction at a transaction-time instant: the probe of recorded history, the hot
// and cold folds, and the anchor search.
#include "temporal/reconstruct.h"

#include <algorithm>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "sql/connection.h"
#include "temporal/anchor_guard.h"
#include "temporal/archive_reach_sql.h"
#include "temporal/archive_reader.h"
#include "temporal/log_cut.h"
#include "temporal/log_sql.h"
#include "temporal/replay.h"
#include "temporal/snapshot_dir.h"
#include "util/log.h"
#include "util/quote.h"

namespace korvane::temporal {
namespace {

// The fold of the log rows at or before `ts`: after the anchor's seq when there is
// one (the delta form), else from the start of the log; only the rows `lineage` sees
// when it is not empty.
Result<MaterializedState> fold(const sql::Connection& conn, std::string_view ts,
                               std::optional<MaterializedState> anchor, FoldLog log,
                               std::span<const AncestryEntry> lineage,
                               std::span<const std::optional<std::string>> forked_at = {},
                               bool branch_archives = false) {
  FoldParams params{.instant = ts,
                    .lineage = lineage,
                    .lineage_forked_at = forked_at,
                    .branch_archives = branch_archives};
  if (anchor) params.seq_anchor = anchor->seq_anchor;
  auto accumulated = apply_log_rows(conn, log, params);
  if (!accumulated) return fail(std::move(accumulated.error()));
  MaterializedState base = anchor ? std::move(*anchor) : MaterializedState::empty(ts);
  return finish_fold(std::move(*accumulated), std::move(base), ts);
}

// The fold over the hot log and the archive's log together, on a reader of its own
// (invariant 3): no attachment is ever left on the caller's connection. A whole-ledger
// fold passes over the rows of the branches archived by `ts` (invariant 4); a lineage
// never holds an archived branch.
Result<MaterializedState> cold_fold(const ArchiveReader& reader, std::string_view ts,
                                    std::optional<MaterializedState> anchor,
                                    std::span<const AncestryEntry> lineage,
                                    std::span<const std::optional<std::string>> forked_at = {}) {
  // A log whose columns cannot be read folds as an archive written before branches.
  return fold(reader.conn, ts, std::move(anchor),
              reader.has_branch_id ? FoldLog::HotAndArchive : FoldLog::HotAndBranchlessArchive,
              lineage, forked_at, lineage.empty() && reader.branch_archived_by(ts));
}

// Whether the archive could hold a row `lineage` reads at `ts`: a row of one of its
// branches recorded from that branch's fork up to its bound (the earlier of ts and its
// cutoff).
Result<bool> lineage_rows_archived(const ArchiveReader& reader, std::string_view ts,
                                   std::span<const AncestryEntry> lineage,
                                   std::span<const std::optional<std::string>> forked_at) {
  for (size_t i = 0; i < lineage.size(); ++i) {
    const AncestryEntry& entry = lineage[i];
    std::string_view bound = ts;
    if (entry.cutoff && std::string_view(*entry.cutoff) < bound) bound = *entry.cutoff;
    std::optional<std::string_view> since;
    if (i < forked_at.size() && forked_at[i]) since = *forked_at[i];
    auto archived =
        branch_row_archived(reader.conn, reader.has_branch_id, entry.branch_id, since, bound);
    if (!archived) return fail(std::move(archived.error()));
    if (*archived) return true;
  }
  return false;
}

}  // namespace

bool archive_file_present(const std::filesystem::path& path) {
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  return !error && size > 0;
}

namespace {

// Invariant (6): whether the gap mark is clear, so that only branch archives, whose
// events account for what they moved, took rows out of the hot log. A mark that cannot
// be read counts as set.
Result<bool> hot_log_intact(const sql::Connection& conn) {
  auto removed = log_rows_removed(conn);
  if (!removed) return fail(std::move(removed.error()));
  return removed->has_value() && **removed == 0;
}

// True when the stamp `end` reads is at or before ts (false for an empty log).
Result<bool> covers(const sql::Connection& conn, LogEnd end, std::string_view ts) {
  auto stamp = recorded_at_extreme(conn, end);
  if (!stamp) return fail(std::move(stamp.error()));
  return stamp->has_value() && std::string_view(**stamp) <= ts;
}

Result<RecordedHistory> gate(const sql::Connection& conn, std::string_view ts, ReadScope scope,
                             bool intact) {
  // From the newest row on, every archive lies in the past, and an event is no row of a
  // lineage: the rows an archive at a cutoff moved were superseded by then.
  const LogEnd newest = scope == ReadScope::kLedger ? LogEnd::Newest : LogEnd::NewestOfALineage;
  if (scope == ReadScope::kLedger || !intact) {
    auto answered = covers(conn, newest, ts);
    if (!answered) return fail(std::move(answered.error()));
    if (*answered) return RecordedHistory::kAnswered;
    if (!intact) return RecordedHistory::kCannotTell;
  }
  auto recorded = covers(conn, LogEnd::Oldest, ts);
  if (!recorded) return fail(std::move(recorded.error()));
  if (*recorded && scope == ReadScope::kLineage) return RecordedHistory::kAnswered;
  auto events = branch_archive_events(conn);
  if (!events) return fail(std::move(events.error()));
  for (const BranchArchiveEvent& event : *events) {
    if (!event.first_row || std::string_view(*event.first_row) > ts) continue;
    // Rows of the branch were recorded by ts: the ledger holds them until the archive.
    if (scope == ReadScope::kLedger && ts < std::string_view(event.archived_at)) {
      return RecordedHistory::kCannotTell;
    }
    recorded = true;
  }
  return *recorded ? RecordedHistory::kAnswered : RecordedHistory::kPredates;
}

}  // namespace

Result<RecordedHistory> recorded_history_gate(const sql::Connection& conn, std::string_view ts,
                                              ReadScope scope) {
  auto intact = hot_log_intact(conn);
  if (!intact) return fail(std::move(intact.error()));
  return gate(conn, ts, scope, *intact);
}

Result<bool> recorded_instant_reachable(const sql::Connection& conn, std::string_view ts) {
  auto answer = recorded_history_gate(conn, ts, ReadScope::kLineage);
  if (!answer) return fail(std::move(answer.error()));
  return *answer != RecordedHistory::kCannotTell;
}

std::string hot_log_horizon(const sql::Connection& conn) {
  auto extent = read_log_extent(conn);
  if (!extent || !extent->has_value()) {
    return "the hot log could not be inspected for an archive horizon";
  }
  const LogExtent& log = **extent;
  if (log.row_count == 0) return "the hot log is empty";
  return std::to_string(log.newest_seq_id - log.row_count) +
         " log rows have been archived out of this database; the hot log now begins at seq_id " +
         std::to_string(log.oldest_seq_id) + " (" + log.oldest_recorded_at + ")";
}

namespace {

MaterializedState predating_state(std::string_view ts) {
  MaterializedState state = MaterializedState::empty(ts);
  state.predates_recorded_history = true;
  return state;
}

// A fold that found nothing at `ts` still predates recorded history when neither log
// holds a row recorded by then, which the gate cannot tell once an archive at a cutoff
// moved rows: without this the flag of one instant would change when such a session ran.
Result<MaterializedState> flag_if_predating(Result<MaterializedState> state,
                                            const sql::Connection& conn,
                                            const ArchiveReader& reader, std::string_view ts) {
  if (!state || !state->concepts.empty() || !state->edges.empty()) return state;
  auto oldest = recorded_at_extreme(conn, LogEnd::Oldest);
  if (!oldest) return fail(std::move(oldest.error()));
  if (oldest->has_value() && std::string_view(**oldest) <= ts) return state;
  auto archived = row_archived_by(reader.conn, ts);
  if (!archived) return fail(std::move(archived.error()));
  if (*archived) return state;
  state->predates_recorded_history = true;
  return state;
}

// The failure of a fold that needs the archive and cannot have it.
DbError archive_unavailable(const sql::Connection& conn, std::string_view ts,
                            const std::optional<std::filesystem::path>& archive_path) {
  if (!archive_path) {
    return errors::ReplayCorrupt{0, "state at " + std::string(ts) +
                                        " predates the hot log and no archive path was "
                                        "given; " +
                                        hot_log_horizon(conn)};
  }
  return errors::ReplayCorrupt{0, "archive database file " + quote_text(archive_path->string()) +
                                      " does not exist; " + hot_log_horizon(conn)};
}

// The failure of a fold whose archive file lacks rows at its instant: one begun after
// the hot log had lost rows to an earlier one (archive_reader.h, invariant 4), whose
// rows are gone, or an older copy of the file (invariant 5), which lacks what the later
// sessions moved. The fold would answer without them as if they never were.
DbError archive_incomplete(const sql::Connection& conn, const std::filesystem::path& archive_path,
                           const ArchiveReader& reader) {
  std::string reason = "archive database file " + quote_text(archive_path.string());
  if (reader.older_copy) {
    reason += " holds " + std::to_string(reader.older_copy->held) +
              " archive sessions where this database recorded " +
              std::to_string(reader.older_copy->recorded) +
              ": it is an older copy, without the rows the later sessions moved; ";
  } else {
    reason += " was begun at " + reader.begun_after_loss.value_or("") +
              ", after the archive file that held the rows archived before it was lost; ";
  }
  return errors::ReplayCorrupt{0, reason + hot_log_horizon(conn)};
}

}  // namespace

Result<MaterializedState> reconstruct_from_anchor(
    const sql::Connection& conn, std::string_view ts,
    const std::optional<std::filesystem::path>& archive_path,
    std::optional<MaterializedState> anchor) {
  auto history = recorded_history_gate(conn, ts, ReadScope::kLedger);
  if (!history) return fail(std::move(history.error()));
  switch (*history) {
    case RecordedHistory::kPredates:
      return predating_state(ts);
    case RecordedHistory::kAnswered:
      return fold(conn, ts, std::move(anchor), FoldLog::Hot, {});
    case RecordedHistory::kCannotTell:
      break;
  }
  if (!archive_path || !archive_file_present(*archive_path)) {
    return fail(archive_unavailable(conn, ts, archive_path));
  }
  auto reader = open_archive_reader(conn, *archive_path);
  if (!reader) return fail(std::move(reader.error()));
  if (reader->misses_rows_at(ts)) {
    return fail(archive_incomplete(conn, *archive_path, *reader));
  }
  return flag_if_predating(cold_fold(*reader, ts, std::move(anchor), {}), conn, *reader, ts);
}

Result<MaterializedState> fold_lineage(const sql::Connection& conn, std::string_view ts,
                                       const std::optional<std::filesystem::path>& archive_path,
                                       std::span<const AncestryEntry> lineage,
                                       std::span<const std::optional<std::string>> forked_at) {
  auto intact = hot_log_intact(conn);
  if (!intact) return fail(std::move(intact.error()));
  auto history = gate(conn, ts, ReadScope::kLineage, *intact);
  if (!history) return fail(std::move(history.error()));
  if (*history == RecordedHistory::kPredates) return predating_state(ts);
  // Invariant (6): every row the lineage reads is hot, at any instant.
  if (*intact) return fold(conn, ts, std::nullopt, FoldLog::Hot, lineage);
  std::optional<DbError> lacking;  // the file lacks rows the fold needs
  if (archive_path && archive_file_present(*archive_path)) {
    auto reader = open_archive_reader(conn, *archive_path);
    if (!reader) return fail(std::move(reader.error()));
    if (!reader->misses_rows_at(ts)) {
      // The archive is read only when it could hold a row of the lineage; otherwise the
      // hot log holds everything the lineage reads, at any instant.
      auto archived = lineage_rows_archived(*reader, ts, lineage, forked_at);
      if (!archived) return fail(std::move(archived.error()));
      return flag_if_predating(*archived ? cold_fold(*reader, ts, std::nullopt, lineage, forked_at)
                                         : fold(conn, ts, std::nullopt, FoldLog::Hot, lineage),
                               conn, *reader, ts);
    }
    lacking = archive_incomplete(conn, *archive_path, *reader);
  }
  // Without the archive file, or with one that lacks rows at ts: an archive session keeps
  // every row an ancestor holds at a registered branch's fork (no row is moved past a
  // fork instant), so the hot log answers wherever it reaches ts.
  if (*history == RecordedHistory::kAnswered) {
    return fold(conn, ts, std::nullopt, FoldLog::Hot, lineage);
  }
  if (lacking) return fail(std::move(*lacking));
  return fail(archive_unavailable(conn, ts, archive_path));
}

Result<MaterializedState> reconstruct(const sql::Connection& conn, std::string_view ts,
                                      const std::optional<std::filesystem::path>& archive_path,
                                      const std::optional<std::filesystem::path>& snapshots_dir,
                                      const AnchorGuard& guard) {
  std::optional<MaterializedState> anchor;
  if (snapshots_dir) {
    // Invariant (5): no anchor past what this view of the file holds.
    auto newest = newest_stamp(conn);
    if (!newest) return fail(std::move(newest.error()));
    if (*newest) {
      const std::string_view through = std::min(ts, std::string_view(**newest));
      const LogCutCheck cuts(conn, archive_path);
      anchor = load_anchor_snapshot(
          *snapshots_dir, through,
          [&](const SnapshotCut& cut, const MaterializedState* state, std::string_view) {
            return admit_anchor(guard, cuts, cut, state, ts);
          });
    }
  }
  return reconstruct_from_anchor(conn, ts, archive_path, std::move(anchor));
}

Result<MaterializedState> reconstruct(const sql::Connection& conn, std::string_view ts,
                                      const std::optional<std::filesystem::path>& archive_path,
                                      const std::optional<std::filesystem::path>& snapshots_dir) {
  if (!snapshots_dir) return reconstruct_from_anchor(conn, ts, archive_path, std::nullopt);
  auto guard = AnchorGuard::read(conn, archive_path);
  if (!guard) return fail(std::move(guard.error()));
  return reconstruct(conn, ts, archive_path, snapshots_dir, *guard);
}

}  // namespace korvane::temporal
