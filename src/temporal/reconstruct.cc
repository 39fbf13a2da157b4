// Reconstruction at a transaction-time instant: the probe of recorded history, the hot
// and cold folds, and the anchor search.
#include "temporal/reconstruct.h"

#include <span>
#include <system_error>
#include <vector>

#include "sql/connection.h"
#include "sql/connection_setup.h"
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
                               std::span<const AncestryEntry> lineage) {
  FoldParams params{.instant = ts, .lineage = lineage};
  if (anchor) params.seq_anchor = anchor->seq_anchor;
  auto accumulated = apply_log_rows(conn, log, params);
  if (!accumulated) return fail(std::move(accumulated.error()));
  MaterializedState base = anchor ? std::move(*anchor) : MaterializedState::empty(ts);
  return finish_fold(std::move(*accumulated), std::move(base), ts);
}

// The fold over the hot log and the archive's log together, on a connection of its
// own (invariant 3): no attachment is ever left on the caller's connection.
Result<MaterializedState> cold_fold(const sql::Connection& conn, std::string_view ts,
                                    const std::filesystem::path& archive_path,
                                    std::optional<MaterializedState> anchor,
                                    std::span<const AncestryEntry> lineage) {
  const std::string main_path = conn.main_file_path();
  if (main_path.empty()) {
    // A temporary or in-memory database cannot be opened a second time.
    return fail(sql::engine_other("a cold fold needs a database file to reopen"));
  }
  auto own = sql::open_ledger_reader(main_path, std::nullopt);
  if (!own) return fail(std::move(own.error()));
  if (auto attached = attach_archive(*own, archive_path.string()); !attached) {
    return fail(std::move(attached.error()));
  }
  // A log whose columns cannot be read folds as an archive written before branches.
  const auto has_branch_id = archive_log_has_branch_id(*own);
  const bool lacks_branch_id = !has_branch_id || !*has_branch_id;
  return fold(*own, ts, std::move(anchor),
              lacks_branch_id ? FoldLog::HotAndBranchlessArchive : FoldLog::HotAndArchive, lineage);
}

}  // namespace

bool archive_file_present(const std::filesystem::path& path) {
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  return !error && size > 0;
}

Result<bool> newest_recorded_at_covers(const sql::Connection& conn, std::string_view ts) {
  auto newest = recorded_at_extreme(conn, LogEnd::Newest);
  if (!newest) return fail(std::move(newest.error()));
  return newest->has_value() && std::string_view(**newest) <= ts;
}

Result<RecordedHistory> recorded_history_gate(const sql::Connection& conn, std::string_view ts) {
  auto covers = newest_recorded_at_covers(conn, ts);
  if (!covers) return fail(std::move(covers.error()));
  if (*covers) return RecordedHistory::kAnswered;

  auto removed = log_rows_removed(conn);
  if (!removed) return fail(std::move(removed.error()));
  if (!removed->has_value() || **removed != 0) return RecordedHistory::kCannotTell;

  auto oldest = recorded_at_extreme(conn, LogEnd::Oldest);
  if (!oldest) return fail(std::move(oldest.error()));
  if (!oldest->has_value() || std::string_view(**oldest) > ts) return RecordedHistory::kPredates;
  return RecordedHistory::kAnswered;
}

Result<RecordedHistory> probe_recorded_history(
    const sql::Connection& conn, std::string_view ts,
    const std::optional<std::filesystem::path>& archive_path) {
  if (archive_path && archive_file_present(*archive_path)) {
    auto covers = newest_recorded_at_covers(conn, ts);
    if (!covers) return fail(std::move(covers.error()));
    return *covers ? RecordedHistory::kAnswered : RecordedHistory::kCannotTell;
  }
  return recorded_history_gate(conn, ts);
}

Result<bool> recorded_instant_reachable(const sql::Connection& conn, std::string_view ts) {
  auto gate = recorded_history_gate(conn, ts);
  if (!gate) return fail(std::move(gate.error()));
  return *gate != RecordedHistory::kCannotTell;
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

// The probe, then the fold of whichever log answers. Shared by the fold at an instant
// (every branch, maybe onto an anchor) and the fold of one lineage (from the start).
Result<MaterializedState> probe_and_fold(const sql::Connection& conn, std::string_view ts,
                                         const std::optional<std::filesystem::path>& archive_path,
                                         std::optional<MaterializedState> anchor,
                                         std::span<const AncestryEntry> lineage) {
  auto history = probe_recorded_history(conn, ts, archive_path);
  if (!history) return fail(std::move(history.error()));
  if (*history == RecordedHistory::kAnswered) {
    // An ancestor is read as it stood at its cutoff, so its newest row at the cutoff may
    // be one an archive session moved out because a later row superseded it: once rows
    // were removed, the hot log answers for the lineage only if it also reaches back to
    // the earliest cutoff.
    std::optional<std::string_view> earliest;
    for (const AncestryEntry& entry : lineage) {
      if (entry.cutoff && (!earliest || *entry.cutoff < *earliest)) earliest = *entry.cutoff;
    }
    if (earliest && *earliest < ts) {
      auto at_cutoff = recorded_history_gate(conn, *earliest);
      if (!at_cutoff) return fail(std::move(at_cutoff.error()));
      if (*at_cutoff == RecordedHistory::kCannotTell) history = RecordedHistory::kCannotTell;
    }
  }
  switch (*history) {
    case RecordedHistory::kPredates: {
      MaterializedState state = MaterializedState::empty(ts);
      state.predates_recorded_history = true;
      return state;
    }
    case RecordedHistory::kAnswered:
      return fold(conn, ts, std::move(anchor), FoldLog::Hot, lineage);
    case RecordedHistory::kCannotTell:
      break;
  }
  if (!archive_path) {
    return fail(errors::ReplayCorrupt{0, "state at " + std::string(ts) +
                                             " predates the hot log and no archive path was "
                                             "given; " +
                                             hot_log_horizon(conn)});
  }
  if (!archive_file_present(*archive_path)) {
    return fail(errors::ReplayCorrupt{0, "archive database file " +
                                             quote_text(archive_path->string()) +
                                             " does not exist; " + hot_log_horizon(conn)});
  }
  return cold_fold(conn, ts, *archive_path, std::move(anchor), lineage);
}

}  // namespace

Result<MaterializedState> reconstruct_from_anchor(
    const sql::Connection& conn, std::string_view ts,
    const std::optional<std::filesystem::path>& archive_path,
    std::optional<MaterializedState> anchor) {
  return probe_and_fold(conn, ts, archive_path, std::move(anchor), {});
}

Result<MaterializedState> fold_lineage(const sql::Connection& conn, std::string_view ts,
                                       const std::optional<std::filesystem::path>& archive_path,
                                       std::span<const AncestryEntry> lineage) {
  return probe_and_fold(conn, ts, archive_path, std::nullopt, lineage);
}

Result<MaterializedState> reconstruct(const sql::Connection& conn, std::string_view ts,
                                      const std::optional<std::filesystem::path>& archive_path,
                                      const std::optional<std::filesystem::path>& snapshots_dir) {
  std::optional<MaterializedState> anchor;
  if (snapshots_dir) anchor = load_anchor_snapshot(*snapshots_dir, ts);
  return reconstruct_from_anchor(conn, ts, archive_path, std::move(anchor));
}

}  // namespace korvane::temporal
