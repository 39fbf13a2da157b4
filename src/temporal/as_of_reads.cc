#include "temporal/as_of_reads.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "branch/lineage.h"
#include "records.h"
#include "temporal/log_sql.h"
#include "temporal/read_plan_sql.h"
#include "temporal/reconstruct.h"

namespace korvane::temporal {

Result<EdgeRead> execute_read_plan(const sql::Connection& conn, const ReadPlan& plan) {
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
    if (!plan.limit) {  // invariant (3)
      auto window = links_window_open(conn);
      if (!window) return fail(std::move(window.error()));
      pinned = !*window;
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
