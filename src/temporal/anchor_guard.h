// Which snapshots may anchor a fold at an instant, and whether a branch that an archive
// has since taken was part of the ledger at an instant.
//
// A branch archive is an event at its instant: a fold at an instant before it holds the
// branch's rows, one at or after it does not. A snapshot holds the fold of the whole log
// at its own instant, so one taken while an archived branch existed holds that branch's
// rows, and stands for folds up to the archive's instant only: a fold past it would keep
// rows that no fold from the start keeps. The guard refuses a snapshot for those
// instants; a refused one only makes the fold start further back.
//
// Invariants:
//  (1) While the hot log's gap mark is clear (temporal/reconstruct.h, invariant 6), the
//      branch archives are read from their events in the hot log, without the archive
//      file; a store without one admits every snapshot (a branch archive that moved no
//      log row took nothing a snapshot could hold, and one that did logged an event).
//  (2) Otherwise a snapshot at s is admitted for a fold at ts only when the archive file
//      can be read and records no branch archive at an instant in (s, ts] of a branch
//      forked at or before s. Without a readable archive, or with an older copy of it
//      (archive_reader.h, invariant 5), no snapshot is admitted. The events give that
//      same rule while the mark is clear.
//  (3) archived_branch_at(ts) is true exactly when a branch archived after ts was forked
//      at or before it (by the events, or by the archive file once the mark is set);
//      false when no branch was archived or, with the mark set, the archive cannot be
//      read.
// Threading: built and used on the calling thread; immutable once built.
// Failure: Engine when the hot log's integrity row cannot be read; a failing read of
// the archive only makes the guard refuse every snapshot.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "error.h"
#include "temporal/archive_reach_sql.h"
#include "temporal/materialized_state.h"

namespace korvane::sql {
class Connection;
}

namespace korvane::temporal {

class AnchorGuard {
 public:
  // Reads what the decision needs on `conn` (the hot file) and, once rows were removed,
  // from the archive at `archive_path` through a reader of its own.
  [[nodiscard]] static Result<AnchorGuard> read(
      const sql::Connection& conn, const std::optional<std::filesystem::path>& archive_path);

  // Whether `anchor` may stand for the fold of the whole log up to its instant in a fold
  // at `ts` (invariant 2). Requires: `ts` canonical, not before the anchor's instant.
  bool admits(const MaterializedState& anchor, std::string_view ts) const;

  // Invariant (3): whether a branch the archive took was part of the ledger at `ts`.
  bool archived_branch_at(std::string_view ts) const;

 private:
  enum class Mode : uint8_t { kAdmitAll, kCheck, kRefuseAll };
  Mode mode_ = Mode::kAdmitAll;
  std::vector<BranchArchive> branch_archives_;
};

}  // namespace korvane::temporal
