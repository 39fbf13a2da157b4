#include "temporal/as_of_reads.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "branch/lineage.h"
#include "records.h"
#include "temporal/archive_probe.h"
#include "temporal/archive_reach_sql.h"
#include "temporal/log_sql.h"
#include "temporal/read_plan_sql.h"
#include "temporal/reconstruct.h"

namespace korvane::temporal {
namespace {

// Invariant (3): whether links_current and the hot log answer a whole read of `lineage`
// at `recorded`, valid at `valid`, as the fold of the hot log does, in `conn`'s read
// transaction, each of them a link of its own in the log. Asked after the transaction
// has read, so an archive session that moved rows the view lacks already had its file:
// the session copies into the archive file before it deletes from this one, and the
// archive file may hold more than the view lacks, never less.
Result<bool> links_current_answers(const sql::Connection& conn,
                                   const std::filesystem::path& archive_path,
                                   ArchiveProbeSlot& probes, const Lineage& lineage,
                                   std::string_view branch, std::string_view recorded,
                                   std::string_view valid) {
  auto window = links_window_open(conn);
  if (!window) return fail(std::move(window.error()));
  if (*window) return false;
  auto colliding = link_keys_may_collide(conn);
  if (!colliding) return fail(std::move(colliding.error()));
  if (*colliding) return false;
  // The store's record of its archive file: once a file held rows, links may have left
  // links_current whole, the file present or not.
  auto record = archive_file_record(conn);
  if (!record) return fail(std::move(record.error()));
  if (!archive_file_present(archive_path)) {
    if (*record) return false;
    auto removed = log_rows_removed(conn);
    if (!removed) return fail(std::move(removed.error()));
    return removed->has_value() && **removed == 0;  // a mark unread counts as set
  }
  const std::vector<AncestryEntry> entries =
      pinned_lineage(lineage.kind, branch, lineage.ancestors, recorded);
  auto shown = probes.read(archive_path, [&](const ArchiveProbe& probe) -> Result<bool> {
    // A link the lost file moved whole still shows in the fold: its newest row is hot. So
    // does one a later session moved that an older copy of the file lacks.
    if (!probe.holds_every_moved_row) return true;
    if (*record && archive_older_than_record(*record, archive_sessions_held(probe.conn))) {
      return true;
    }
    for (size_t i = 0; i < entries.size(); ++i) {
      std::optional<std::string_view> since;
      if (lineage.kind == LineageKind::Branch && i < lineage.forked_at.size() &&
          lineage.forked_at[i]) {
        since = *lineage.forked_at[i];
      }
      // Every entry of a pinned lineage carries a cutoff, at the latest the instant.
      auto entry_shown =
          closed_link_archived(probe.conn, probe.has_branch_id, entries[i].branch_id, since,
                               entries[i].cutoff.value_or(std::string(recorded)), valid);
      if (!entry_shown || *entry_shown) return entry_shown;
    }
    return false;
  });
  // An archive that cannot be read cannot tell: the fold answers from the hot log alone.
  return shown && !*shown;
}

}  // namespace

Result<EdgeRead> execute_read_plan(const sql::Connection& conn, const ReadPlan& plan,
                                   const std::filesystem::path& archive_path,
                                   ArchiveProbeSlot& probes) {
  const std::string_view branch = plan.branch ? std::string_view(*plan.branch) : kMainBranch;
  auto lineage = resolve_lineage(conn, branch);
  if (!lineage) return fail(std::move(lineage.error()));

  if (plan.recorded) {
    auto reachable = recorded_instant_reachable(conn, *plan.recorded);
    if (!reachable) return fail(std::move(reachable.error()));
    if (!*reachable) return fail(errors::RecordedInstantUnreachable{*plan.recorded});
  }

  std::optional<std::string_view> recorded;
  std::optional<int64_t> seq_bound;
  bool pinned = false;
  if (plan.recorded) {
    recorded = *plan.recorded;
    auto found = seq_bound_at(conn, *plan.recorded);
    if (!found) return fail(std::move(found.error()));
    seq_bound = *found;
    if (!plan.limit) {
      auto current_exact = links_current_answers(conn, archive_path, probes, *lineage, branch,
                                                 *plan.recorded, *plan.valid);
      if (!current_exact) return fail(std::move(current_exact.error()));
      pinned = *current_exact;
    }
  }
  return read_plan_rows(conn, lineage->kind,
                        ReadPlanValues{
                            .valid = *plan.valid,
                            .branch = branch,
                            .recorded = recorded,
                            .seq_bound = seq_bound,
                            .ancestry = lineage->ancestors,
                            .limit = plan.limit,
                            .pinned = pinned,
                        });
}

}  // namespace korvane::temporal
