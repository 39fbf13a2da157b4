#include "temporal/as_of_reads.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "branch/lineage.h"
#include "records.h"
#include "temporal/log_sql.h"
#include "temporal/read_plan_sql.h"
#include "temporal/reconstruct.h"

namespace korvane::temporal {
namespace {

// Invariant (3): whether links_current holds the current row of every link the hot log
// names, in `conn`'s read transaction, and each is a link of its own in the log. Asked
// after the transaction has read, so an archive session that moved rows the view lacks
// already had its file: the session copies into the archive file before it deletes
// from this one.
Result<bool> links_current_holds_every_link(const sql::Connection& conn,
                                            const std::filesystem::path& archive_path) {
  auto window = links_window_open(conn);
  if (!window) return fail(std::move(window.error()));
  if (*window) return false;
  auto removed = log_rows_removed(conn);
  if (!removed) return fail(std::move(removed.error()));
  if (!removed->has_value() || **removed != 0) return false;  // a mark unread counts as set
  if (archive_file_present(archive_path)) return false;
  auto colliding = link_keys_may_collide(conn);
  if (!colliding) return fail(std::move(colliding.error()));
  return !*colliding;
}

}  // namespace

Result<EdgeRead> execute_read_plan(const sql::Connection& conn, const ReadPlan& plan,
                                   const std::filesystem::path& archive_path) {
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
      auto current_exact = links_current_holds_every_link(conn, archive_path);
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
