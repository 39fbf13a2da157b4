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
//      state is sought in the log (read_plan_sql.h, invariant 5). So it answers as the
//      fold of the hot log for every link that has a current row. It folds the log
//      instead while a deferred import's window is open (links_current lacks its rows),
//      and wherever a link without a current row could show: an archive at a cutoff
//      moves a closed link whole, current row included, while the log keeps its newest
//      row (nothing superseded it). Such a link is closed, so it shows only at a valid
//      instant its interval holds: the read folds when the archive file holds a closed
//      link of one of the lineage's branches (of that branch's generation), recorded by
//      the entry's cutoff in the read, whose interval holds the valid instant
//      (archive_reach_sql.h, closed_link_archived); when the archive file cannot be
//      read, or was begun after the hot log had lost rows to a file now gone (it knows
//      nothing of the links that file moved), or holds fewer sessions than the store
//      recorded (an older copy, which lacks the links later sessions moved); and,
//      without the file, once the gap mark is set or the store recorded a file (which
//      may have taken links whole; archive_reach_sql.h, archive_file_record). A branch
//      archive moves no row of another lineage and sends no read to the fold. It folds
//      too where two
//      links may share one entity id of the log (temporal/log_sql.h,
//      link_keys_may_collide): the fold and every other read at a recorded instant take
//      such links as one, the one logged last, where links_current holds both. A read
//      under a ceiling reads the log in place either way.
// Threading: runs on the caller's connection; never waits for the write actor. The one
// lock it takes is the archive probe slot's, for one statement on the archive file
// (archive_probe.h).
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

class ArchiveProbeSlot;

// Requires: plan.valid is set (invariant 2). `archive_path` is the store's archive file
// (invariant 3); a whole read at a recorded instant reads it, while it is present,
// through `probes` (the handle's).
[[nodiscard]] Result<EdgeRead> execute_read_plan(const sql::Connection& conn, const ReadPlan& plan,
                                                 const std::filesystem::path& archive_path,
                                                 ArchiveProbeSlot& probes);

}  // namespace temporal
}  // namespace korvane
