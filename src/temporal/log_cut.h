// Whether a snapshot describes this file's history: its cut (the log entry it accounts
// for and the instant it describes) is a cut of this file's log. A copy of a store that
// went on writing, a main file restored beside a newer snapshot directory, or another
// store's file placed in the directory holds snapshots of another history; anchored on,
// they answered with rows the file never held and without rows it did, and pushed the
// clock to their instants.
//
// Invariants:
//  (1) A cut (s, t) is this log's when the log row s carries t and the row after it, if
//      any, lies after t. Every snapshot this store writes is taken at the instant of a
//      log row and anchored at the newest row recorded by then (writes stamp in commit
//      order), so its cut is one; another history's row s carries another instant.
//  (2) An archive session moves rows with their seq_id: a row that is not in the hot log
//      is sought in the archive file's log, read only then (a reader of its own), and
//      only when rows were ever removed from the hot log: the log's gap mark is set, or a
//      branch archive's event says it moved rows (it leaves the mark as it was).
//  (3) What the caller's view of the file cannot judge is passed over silently, never
//      called another history: a cut past every row the view holds at an instant past
//      the newest stamp it holds (another handle may have written it since the view
//      began, and every later commit stamps past that stamp), an anchor row that was
//      archived when the archive file cannot be read, a seq_anchor of 0 or less (it
//      describes no row), and a failing read.
//  (4) Each judgement costs one seek of the hot log by seq_id, plus one of the archive's
//      log for an archived anchor row; the archive reader and the newest stamp are read
//      at most once per check.
//  (5) A cut beyond its scan's bound (snapshot_dir.h) serves no fold of that scan, and is
//      judged by the hot log's rows at its anchor alone: when the hot log holds no row
//      at its anchor it is passed over silently, when it holds one the cut is judged as
//      any other. A read at an instant before a newer snapshot's judges it by one seek.
// Threading: thread-compatible; reads on the connection it was made with, which must
// outlive it, on the calling thread.
// Failure: none; a read that fails passes the snapshot over (invariant 3).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "temporal/archive_reader.h"
#include "temporal/snapshot_dir.h"

namespace korvane::sql {
class Connection;
}

namespace korvane::temporal {

class AnchorGuard;

class LogCutCheck {
 public:
  // Reads nothing yet. `archive_path` is the store's archive file, when present.
  LogCutCheck(const sql::Connection& conn, std::optional<std::filesystem::path> archive_path);

  // kAdmitted for a cut of this log, kPassedOver for one this view cannot judge, and
  // kOtherHistory (with the row that tells) for any other.
  AdmissionVerdict judge(const SnapshotCut& cut) const;

 private:
  struct AnchorRows;
  std::optional<AnchorRows> anchor_rows(int64_t seq_anchor, bool hot_only) const;
  bool past_view(std::string_view instant) const;

  const sql::Connection* conn_;
  std::optional<std::filesystem::path> archive_path_;
  mutable std::optional<bool> rows_removed_;                        // read at the first hot miss
  mutable std::optional<std::optional<ArchiveReader>> archive_;     // opened at most once
  mutable std::optional<std::optional<std::string>> newest_stamp_;  // read at most once
};

// Whether a snapshot may anchor a fold at `at`: for a state read, the guard's rule
// (anchor_guard.h), passed over silently; then, for the state's cut or the cut claimed
// before it was read, the log's (`cuts`). The admission the scans of the snapshot
// directory ask.
AdmissionVerdict admit_anchor(const AnchorGuard& guard, const LogCutCheck& cuts,
                              const SnapshotCut& cut, const MaterializedState* state,
                              std::string_view at);

}  // namespace korvane::temporal
