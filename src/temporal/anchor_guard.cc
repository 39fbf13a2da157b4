// The guard of snapshot anchors (anchor_guard.h).
#include "temporal/anchor_guard.h"

#include <string_view>
#include <utility>

#include "branch/branch_sql.h"
#include "temporal/archive_reach_sql.h"
#include "temporal/archive_reader.h"
#include "temporal/log_sql.h"
#include "temporal/reconstruct.h"

namespace korvane::temporal {

Result<AnchorGuard> AnchorGuard::read(const sql::Connection& conn,
                                      const std::optional<std::filesystem::path>& archive_path) {
  AnchorGuard guard;
  auto removed = log_rows_removed(conn);
  if (!removed) return fail(std::move(removed.error()));
  if (removed->has_value() && **removed == 0) return guard;

  guard.mode_ = Mode::kRefuseAll;
  if (!archive_path || !archive_file_present(*archive_path)) return guard;
  auto branches = load_branch_rows(conn);
  if (!branches) return guard;
  auto reader = open_archive_reader(conn, *archive_path);
  if (!reader || !reader->has_branch_id) {
    // An archive written before branches cannot hold a branch archive; one whose shape
    // cannot be read tells nothing.
    if (reader && !reader->has_branch_id) guard.mode_ = Mode::kAdmitAll;
    return guard;
  }
  auto archives = branch_archives(reader->conn);
  if (!archives) return guard;
  auto forgotten = forgotten_concepts(reader->conn);
  if (!forgotten) return guard;

  guard.mode_ = Mode::kCheck;
  guard.branch_archives_ = std::move(*archives);
  guard.forgotten_concepts_ = std::move(*forgotten);
  for (BranchRow& row : *branches) {
    guard.registered_.emplace(std::move(row.branch_id), std::move(row.forked_at));
  }
  return guard;
}

bool AnchorGuard::admits(const MaterializedState& anchor) const {
  switch (mode_) {
    case Mode::kAdmitAll:
      return true;
    case Mode::kRefuseAll:
      return false;
    case Mode::kCheck:
      break;
  }
  const std::string_view instant = anchor.timestamp;
  // A branch that existed at the snapshot's instant and was archived after it may have
  // left its rows in the snapshot.
  for (const BranchArchive& archive : branch_archives_) {
    const bool existed = !archive.forked_at || std::string_view(*archive.forked_at) <= instant;
    if (existed && std::string_view(archive.archived_at) > instant) return false;
  }
  if (!forgotten_concepts_.empty()) {
    for (const auto& [id, _] : anchor.concepts) {
      if (forgotten_concepts_.contains(id)) return false;
    }
  }
  // An edge of a branch registered now only after the snapshot's instant belongs to an
  // earlier branch of that name, which an archive took.
  for (const EdgeBelief& edge : anchor.edges) {
    const auto found = registered_.find(edge.branch);
    if (found == registered_.end()) return false;
    if (found->second && std::string_view(*found->second) > instant) return false;
  }
  return true;
}

}  // namespace korvane::temporal
