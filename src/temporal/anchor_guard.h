// Which snapshots may anchor a fold of the hot log.
//
// A snapshot holds the fold of the whole log at its instant as it stood when it was
// written. An archive at a cutoff keeps the newest row of every entity and branch hot,
// so such a snapshot stays what the hot log folds to; a branch archive moves every row
// of its branch, so a snapshot that saw the branch holds beliefs the hot log no longer
// has, and a fold onto it would answer what no fold from the start answers. The guard
// refuses those snapshots; a refused one only makes the fold start further back.
//
// Invariants:
//  (1) A store whose hot log never lost a row admits every snapshot and reads nothing
//      more than its log_integrity row.
//  (2) Once rows were removed, a snapshot is admitted only when the archive file can be
//      read and shows that it took nothing the snapshot holds: no branch archive after
//      the snapshot's instant of a branch forked at or before it, none of the
//      snapshot's concepts among the concepts of an archived branch, and every branch of
//      its edges registered at its instant. Without
//      a readable archive no snapshot is admitted.
// Threading: built and used on the calling thread; immutable once built.
// Failure: Engine when the hot log's integrity row cannot be read; a failing read of
// the archive only makes the guard refuse every snapshot.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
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

  // Whether `anchor` may stand for the fold of the hot log up to its instant.
  bool admits(const MaterializedState& anchor) const;

 private:
  enum class Mode : uint8_t { kAdmitAll, kCheck, kRefuseAll };
  Mode mode_ = Mode::kAdmitAll;
  std::vector<BranchArchive> branch_archives_;
  std::unordered_set<std::string> forgotten_concepts_;
  // Registered branches and their fork instants (none for the trunk).
  std::unordered_map<std::string, std::optional<std::string>> registered_;
};

}  // namespace korvane::temporal
