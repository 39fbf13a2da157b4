// The log cut of a snapshot (log_cut.h).
#include "temporal/log_cut.h"

#include <utility>
#include <vector>

#include "branch/branch_sql.h"
#include "temporal/anchor_guard.h"
#include "temporal/log_cut_sql.h"
#include "temporal/log_sql.h"
#include "temporal/reconstruct.h"

namespace korvane::temporal {

// The log's row at a cut's seq_anchor and the first row after it, as far as they were
// found.
struct LogCutCheck::AnchorRows {
  std::optional<LogRowStamp> at;
  std::optional<LogRowStamp> next;
};

namespace {

// Merges one log's rows into what is already known, whatever order `found` is in. The first row
// seen at the anchor stays, while `next` moves down to the smallest seq_id above it. With anchor
// 40, a hot log giving 45 and then an archive giving 40 and 43 end as `at` 40 and `next` 43.
void take_rows(std::optional<LogRowStamp>& at, std::optional<LogRowStamp>& next, int64_t seq_anchor,
               const std::vector<LogRowStamp>& found) {
  for (const LogRowStamp& row : found) {
    if (row.seq_id == seq_anchor) {
      if (!at) at = row;
    } else if (row.seq_id > seq_anchor && (!next || row.seq_id < next->seq_id)) {
      next = row;
    }
  }
}

AdmissionVerdict passed_over() {
  return {Admission::kPassedOver, {}};
}

AdmissionVerdict other_history(std::string reason) {
  return {Admission::kOtherHistory, std::move(reason)};
}

}  // namespace

LogCutCheck::LogCutCheck(const sql::Connection& conn,
                         std::optional<std::filesystem::path> archive_path)
    : conn_(&conn), archive_path_(std::move(archive_path)) {}

// The two kinds of absence differ: nullopt means the rows could not be determined, and judge
// passes the cut over; a result with an empty `at` means a log without that row, which judge may
// call another history.
std::optional<LogCutCheck::AnchorRows> LogCutCheck::anchor_rows(int64_t seq_anchor,
                                                                bool hot_only) const {
  auto hot = log_rows_from(*conn_, LogSide::Hot, seq_anchor);
  if (!hot) return std::nullopt;
  AnchorRows rows;
  take_rows(rows.at, rows.next, seq_anchor, *hot);
  if (rows.at) return rows;
  if (hot_only) return std::nullopt;  // invariant (5)
  // Invariant (2): an archived anchor row.
  if (!rows_removed_) {
    auto removed = log_rows_removed(*conn_);
    if (!removed) return std::nullopt;
    // A mark that was read but holds no value counts as rows removed, so the archive is consulted
    // rather than the row taken as absent.
    rows_removed_ = !removed->has_value() || **removed != 0;
    if (!*rows_removed_) {
      // A branch archive moves its branch's log rows and leaves the mark as it was: its
      // event says whether it moved any.
      auto events = branch_archive_events(*conn_);
      if (!events) return std::nullopt;
      for (const BranchArchiveEvent& event : *events) {
        if (event.first_row) rows_removed_ = true;
      }
    }
  }
  if (!*rows_removed_) return rows;
  // The outer optional records that opening was tried, the inner one whether it gave a reader. A
  // missing or unreadable archive is thus remembered, and later cuts do not try it again.
  if (!archive_) {
    archive_.emplace();
    if (archive_path_ && archive_file_present(*archive_path_)) {
      if (auto reader = open_archive_reader(*conn_, *archive_path_)) {
        archive_->emplace(std::move(*reader));
      }
    }
  }
  if (!*archive_) return std::nullopt;
  auto cold = log_rows_from((*archive_)->conn, LogSide::Archive, seq_anchor);
  if (!cold) return std::nullopt;
  take_rows(rows.at, rows.next, seq_anchor, *cold);
  return rows;
}

bool LogCutCheck::past_view(std::string_view instant) const {
  if (!newest_stamp_) {
    auto newest = newest_stamp(*conn_);
    if (!newest) return true;  // cannot tell: invariant (3)
    newest_stamp_ = std::move(*newest);
  }
  // Instants are compared as text, which orders them only while all share one canonical form. An
  // instant equal to the newest stamp is not past the view; with no stamp at all, every instant
  // is.
  return !*newest_stamp_ || instant > std::string_view(**newest_stamp_);
}

AdmissionVerdict LogCutCheck::judge(const SnapshotCut& cut) const {
  if (cut.seq_anchor <= 0) return passed_over();
  const std::optional<AnchorRows> rows = anchor_rows(cut.seq_anchor, cut.beyond_bound);
  if (!rows) return passed_over();
  const std::string seq = std::to_string(cut.seq_anchor);
  const std::string instant(cut.instant);
  if (rows->at) {
    if (!rows->at->recorded_at) return passed_over();
    if (*rows->at->recorded_at != cut.instant) {
      return other_history("the log's row at seq_id " + seq + " was recorded at " +
                           *rows->at->recorded_at + ", not at the snapshot's instant " + instant);
    }
    // Equality counts against the cut: if rows 40 and 41 both carry instant t, a cut (40, t)
    // leaves out a row already recorded by t. A next row without a stamp proves nothing and is
    // ignored.
    if (rows->next && rows->next->recorded_at && *rows->next->recorded_at <= cut.instant) {
      return other_history("the log's row after seq_id " + seq + ", at seq_id " +
                           std::to_string(rows->next->seq_id) + ", was recorded at " +
                           *rows->next->recorded_at + ", not after the snapshot's instant " +
                           instant);
    }
    return {};
  }
  // A later row shows the log went on beyond the anchor, so its absence is conclusive without
  // comparing instants.
  if (rows->next) {
    return other_history("the log holds no row at seq_id " + seq + ", the snapshot's anchor");
  }
  if (past_view(cut.instant)) return passed_over();
  return other_history("the log holds no row at or after seq_id " + seq +
                       ", the snapshot's anchor, yet the snapshot's instant " + instant +
                       " lies within its history");
}

AdmissionVerdict admit_anchor(const AnchorGuard& guard, const LogCutCheck& cuts,
                              const SnapshotCut& cut, const MaterializedState* state,
                              std::string_view at) {
  // Without a state only the claimed cut is known, so the guard has nothing to test and the log
  // alone decides. With one, a refusal by the guard spares the log reads.
  if (state && !guard.admits(*state, at)) return passed_over();
  return cuts.judge(cut);
}

}  // namespace korvane::temporal
