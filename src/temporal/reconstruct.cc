// Reconstruction at a transaction-time instant: the probe of recorded history, the hot
// and cold folds, and the anchor search.
#include "temporal/reconstruct.h"

#include <sqlite3.h>

#include <system_error>
#include <vector>

#include "sql/connection.h"
#include "sql/connection_setup.h"
#include "sql/statement.h"
#include "temporal/replay.h"
#include "temporal/snapshot_dir.h"
#include "util/log.h"
#include "util/quote.h"

namespace korvane::temporal {
namespace {

// The fold of the log rows at or before `ts`: after the anchor's seq when there is
// one (the delta form), else from the start of the log.
Result<MaterializedState> fold(const sql::Connection& conn, std::string_view ts,
                               std::optional<MaterializedState> anchor, FoldLog log) {
  FoldParams params{.instant = ts};
  if (anchor) params.seq_anchor = anchor->seq_anchor;
  auto accumulated = apply_log_rows(conn, log, params);
  if (!accumulated) return fail(std::move(accumulated.error()));
  MaterializedState base = anchor ? std::move(*anchor) : MaterializedState::empty(ts);
  return finish_fold(std::move(*accumulated), std::move(base), ts);
}

// True unless the attached archive's transaction_log has a column named branch_id;
// a failing query counts as not found (the rows then fold as rows of main).
bool cold_log_lacks_branch_id(const sql::Connection& conn) {
  auto stmt = conn.prepare("PRAGMA cold.table_info(transaction_log)");
  if (!stmt) return true;
  for (;;) {
    auto row = stmt->step();
    if (!row || !*row) return true;
    if (stmt->column_text(1) == "branch_id") return false;
  }
}

// The fold over the hot log and the archive's log together, on a connection of its
// own (invariant 3): no attachment is ever left on the caller's connection.
Result<MaterializedState> cold_fold(const sql::Connection& conn, std::string_view ts,
                                    const std::filesystem::path& archive_path,
                                    std::optional<MaterializedState> anchor) {
  const char* main_path = sqlite3_db_filename(conn.raw(), "main");
  if (main_path == nullptr || *main_path == '\0') {
    // A temporary or in-memory database cannot be opened a second time.
    return fail(sql::engine_other("a cold fold needs a database file to reopen"));
  }
  auto own = sql::open_ledger_reader(main_path, std::nullopt);
  if (!own) return fail(std::move(own.error()));
  auto attach = own->prepare("ATTACH DATABASE ?1 AS cold");
  if (!attach) return fail(std::move(attach.error()));
  if (auto bound = attach->bind_text(1, archive_path.string()); !bound) {
    return fail(std::move(bound.error()));
  }
  if (auto attached = attach->run(); !attached) return fail(std::move(attached.error()));
  const bool lacks_branch_id = cold_log_lacks_branch_id(*own);
  return fold(*own, ts, std::move(anchor),
              lacks_branch_id ? FoldLog::HotAndBranchlessArchive : FoldLog::HotAndArchive);
}

}  // namespace

bool archive_file_present(const std::filesystem::path& path) {
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  return !error && size > 0;
}

Result<std::optional<std::string>> recorded_at_extreme(const sql::Connection& conn,
                                                       std::string_view which) {
  auto stmt = conn.prepare("SELECT " + std::string(which) + "(recorded_at) FROM transaction_log");
  if (!stmt) return fail(std::move(stmt.error()));
  auto row = stmt->step();
  if (!row) return fail(std::move(row.error()));
  if (!*row || stmt->column_type(0) != SQLITE_TEXT) return std::optional<std::string>();
  return std::optional<std::string>(stmt->column_string(0));
}

Result<bool> newest_recorded_at_covers(const sql::Connection& conn, std::string_view ts) {
  auto newest = recorded_at_extreme(conn, "MAX");
  if (!newest) return fail(std::move(newest.error()));
  return newest->has_value() && std::string_view(**newest) <= ts;
}

Result<RecordedHistory> recorded_history_gate(const sql::Connection& conn, std::string_view ts) {
  auto covers = newest_recorded_at_covers(conn, ts);
  if (!covers) return fail(std::move(covers.error()));
  if (*covers) return RecordedHistory::kAnswered;

  auto integrity = conn.prepare("SELECT rows_removed FROM log_integrity WHERE id = 1");
  if (!integrity) return fail(std::move(integrity.error()));
  auto row = integrity->step();
  if (!row) return fail(std::move(row.error()));
  if (!*row || integrity->column_type(0) != SQLITE_INTEGER || integrity->column_int64(0) != 0) {
    return RecordedHistory::kCannotTell;
  }

  auto oldest = recorded_at_extreme(conn, "MIN");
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
  auto stmt = conn.prepare(
      "SELECT COUNT(*), MIN(seq_id), MAX(seq_id), MIN(recorded_at) FROM transaction_log");
  if (!stmt) return "the hot log could not be inspected for an archive horizon";
  auto row = stmt->step();
  if (!row || !*row) return "the hot log could not be inspected for an archive horizon";
  if (stmt->column_type(0) != SQLITE_INTEGER || stmt->column_int64(0) == 0) {
    return "the hot log is empty";
  }
  auto as_int = [&](int column) {
    return stmt->column_type(column) == SQLITE_INTEGER ? stmt->column_int64(column) : 0;
  };
  const int64_t count = stmt->column_int64(0);
  std::string oldest = stmt->column_type(3) == SQLITE_TEXT ? stmt->column_string(3) : "";
  return std::to_string(as_int(2) - count) +
         " log rows have been archived out of this database; the hot log now begins at seq_id " +
         std::to_string(as_int(1)) + " (" + oldest + ")";
}

Result<MaterializedState> reconstruct_from_anchor(
    const sql::Connection& conn, std::string_view ts,
    const std::optional<std::filesystem::path>& archive_path,
    std::optional<MaterializedState> anchor) {
  auto history = probe_recorded_history(conn, ts, archive_path);
  if (!history) return fail(std::move(history.error()));
  switch (*history) {
    case RecordedHistory::kPredates: {
      MaterializedState state = MaterializedState::empty(ts);
      state.predates_recorded_history = true;
      return state;
    }
    case RecordedHistory::kAnswered:
      return fold(conn, ts, std::move(anchor), FoldLog::Hot);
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
  return cold_fold(conn, ts, *archive_path, std::move(anchor));
}

Result<MaterializedState> reconstruct(const sql::Connection& conn, std::string_view ts,
                                      const std::optional<std::filesystem::path>& archive_path,
                                      const std::optional<std::filesystem::path>& snapshots_dir) {
  std::optional<MaterializedState> anchor;
  if (snapshots_dir) anchor = load_anchor_snapshot(*snapshots_dir, ts);
  return reconstruct_from_anchor(conn, ts, archive_path, std::move(anchor));
}

}  // namespace korvane::temporal
