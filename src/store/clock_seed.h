// Seeding the clock from what the store already holds: the newest stored stamp and the
// newest snapshot's instant, which every later stamp must follow, and the refusal of a
// stored stamp that lies too far ahead of the wall clock.
//
// Threading: runs at open, on the connection its caller owns.
// Failure: Engine when the query fails; FutureRecordedAt (see below).
#pragma once

#include <filesystem>
#include <optional>

#include "error.h"
#include "options.h"
#include "util/timestamp.h"

namespace korvane {

namespace sql {
class Connection;
}

// The newest stamp stored in the ledger, which the clock must stay after: the newest
// recorded_at of concepts, links and the log (whose events, a branch archive's among
// them, every write stamps past as well), and the newest created_at of a forked branch
// (so a wall clock that stepped back cannot stamp a write on a parent before a fork
// instant). The trunk's own row is not a fork and does not count: it is stamped by
// the wall clock when the file is made, and would drag an injected clock along.
// None for an empty store, or for a stored value that does not parse (logged as a
// warning; the open goes on without a floor).
// Failure: Engine when the query fails; FutureRecordedAt when the stamp lies past
// wall clock + tolerance (a stamp exactly at that limit passes).
[[nodiscard]] Result<std::optional<Instant>> newest_recorded_at(const sql::Connection& conn,
                                                                const FutureStamps& policy);

// The newest instant a snapshot in `dir` stands for, which the clock must stay after as
// well: a write stamped at or before it would be one the snapshot claims to cover
// without holding it. Open reads the snapshots' names and headers, never a payload:
//  (1) A claim no later than `stored` is passed over: the clock is past it already.
//      Every snapshot this store writes is one, as each is taken at the instant of a log
//      row (the cadence at the log's head, close and a re-anchor at its newest row), and
//      `stored` counts the log (newest_recorded_at).
//  (2) A later claim counts only for a snapshot of this file's history: the log row at
//      the seq_id its name gives carries the instant its header claims, and the next row
//      lies after it (temporal/log_cut.h; the row may be in the archive file at
//      `archive_path`). Only a row an archive session moved out of the hot log can carry
//      such an instant. A snapshot of another history (a copy's original, another
//      store's file) is skipped with a warning and moves no stamp; one the view of the
//      file cannot judge is passed over.
//  (3) A claim past wall clock + tolerance (unless the policy allows future stamps) is
//      passed over with a warning.
// Snapshots are a cache, so this never fails: none when no snapshot qualifies.
std::optional<Instant> newest_snapshot_floor(
    const sql::Connection& conn, const std::filesystem::path& dir,
    const std::optional<std::filesystem::path>& archive_path, std::optional<Instant> stored,
    const FutureStamps& policy);

}  // namespace korvane
