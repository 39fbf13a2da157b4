// The guard of snapshot anchors (anchor_guard.h).
#include "temporal/anchor_guard.h"

#include <utility>

#include "branch/branch_sql.h"
#include "temporal/archive_reader.h"
#include "temporal/log_sql.h"
#include "temporal/reconstruct.h"

namespace korvane::temporal {
namespace {

// Whether the branch of `archive` existed at `instant` (a fork instant that cannot be
// read counts as an early one).
bool existed_at(const BranchArchive& archive, std::string_view instant) {
  return !archive.forked_at || std::string_view(*archive.forked_at) <= instant;
}

}  // namespace

Result<AnchorGuard> AnchorGuard::read(const sql::Connection& conn,
                                      const std::optional<std::filesystem::path>& archive_path) {
  AnchorGuard guard;
  auto removed = log_rows_removed(conn);
  if (!removed) return fail(std::move(removed.error()));
  if (removed->has_value() && **removed == 0) {
    // Invariant (1): the hot log's events name every branch archive that took rows.
    auto events = branch_archive_events(conn);
    if (!events) return fail(std::move(events.error()));
    if (events->empty()) return guard;
    guard.mode_ = Mode::kCheck;
    for (BranchArchiveEvent& event : *events) {
      // A branch is created at its fork instant.
      guard.branch_archives_.push_back(
          BranchArchive{std::move(event.created_at), std::move(event.archived_at)});
    }
    return guard;
  }

  guard.mode_ = Mode::kRefuseAll;
  if (!archive_path || !archive_file_present(*archive_path)) return guard;
  auto reader = open_archive_reader(conn, *archive_path);
  // An older copy of the file lacks the branch archives of the later sessions.
  if (!reader || reader->older_copy) return guard;
  // An archive written before branches cannot hold a branch archive.
  if (!reader->has_branch_id) {
    guard.mode_ = Mode::kAdmitAll;
    return guard;
  }
  if (!reader->branch_archives) return guard;
  guard.mode_ = Mode::kCheck;
  guard.branch_archives_ = std::move(*reader->branch_archives);
  return guard;
}

bool AnchorGuard::admits(const MaterializedState& anchor, std::string_view ts) const {
  switch (mode_) {
    case Mode::kAdmitAll:
      return true;
    case Mode::kRefuseAll:
      return false;
    case Mode::kCheck:
      break;
  }
  const std::string_view instant = anchor.timestamp;
  for (const BranchArchive& archive : branch_archives_) {
    const std::string_view archived = archive.archived_at;
    if (existed_at(archive, instant) && instant < archived && archived <= ts) return false;
  }
  return true;
}

bool AnchorGuard::archived_branch_at(std::string_view ts) const {
  if (mode_ != Mode::kCheck) return false;
  for (const BranchArchive& archive : branch_archives_) {
    if (existed_at(archive, ts) && ts < std::string_view(archive.archived_at)) return true;
  }
  return false;
}

}  // namespace korvane::temporal
