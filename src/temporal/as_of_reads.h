// The as-of edge read: a read plan executed on one reader connection, inside the read
// transaction its caller holds, so the lineage and the rows come from one snapshot.
//
// Invariants:
//  (1) Checks run in this order and nothing is read from links before both pass: the
//      lineage is resolved (UnknownBranch), then a recorded instant is checked against
//      the reach of the hot log (RecordedInstantUnreachable).
//  (2) The plan's instants are canonical and its valid instant is set; the handle
//      settles them (store/ops_reads.cc).
//  (3) A whole read at a recorded instant reads links_current where it can: the current
//      row of a link recorded by the instant is its state then, and every other link's
//      state is sought in the log (read_plan_sql.h, invariant 5). That needs a current
//      row for every link the hot log names, so the read folds the log instead while a
//      deferred import's window is open (links_current lacks its rows), and once an
//      archive session may have moved a link's current row while its newest log row
//      stayed hot (a closed interval moves whole; the log keeps its newest row): when
//      the gap mark is set or the archive file is there. It folds too where two links
//      may share one entity id of the log (temporal/log_sql.h, link_keys_may_collide):
//      the fold and every other read at a recorded instant take such links as one, the
//      one logged last, where links_current holds both. A read under a ceiling reads
//      the log in place either way.
// Threading: runs on the caller's connection; takes no lock and never waits for the
// write actor.
// Failure: UnknownBranch, RecordedInstantUnreachable (carrying the plan's recorded
// text), Engine.
#pragma once

#include <filesystem>
#include <string_view>

#include "error.h"
#include "temporal/read_plan.h"

namespace korvane {

namespace sql {
class Connection;
}

namespace temporal {

// Requires: plan.valid is set (invariant 2). `archive_path` is the store's archive file
// (invariant 3); it is never opened.
[[nodiscard]] Result<EdgeRead> execute_read_plan(const sql::Connection& conn, const ReadPlan& plan,
                                                 const std::filesystem::path& archive_path);

}  // namespace temporal
}  // namespace korvane
