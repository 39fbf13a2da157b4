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
// without holding it, and the chain checks would report a divergence on a healthy
// store. `next` is the instant the clock would stamp once past `stored`
// (Clock::next_instant). Open reads the snapshots' headers and, in one case only, more:
//  (1) A claim no later than `stored` is passed over: the clock is past it already.
//      Every snapshot this store writes is one, as each is taken at a stamp the file
//      holds (the cadence at the log's head, close and a re-anchor at the newest
//      stamp), and `stored` counts the log (newest_recorded_at).
//  (2) A claim after `stored` but before `next` counts on its header alone: a floor
//      there moves no stamp the clock would issue, whether or not the file is sound,
//      and still holds the clock past it should the wall clock step back. Such a
//      snapshot was stamped when it was taken rather than at a stored stamp, or written
//      by another handle after this open's view of the file began, or outlived the
//      commits it describes.
//  (3) A claim from `next` on would push every later stamp ahead, so it counts only for
//      a snapshot a reconstruction could anchor on: one that reads back whole, anchored
//      at a seq_id this file has given (clock_seed_sql.h, invariant 3), and that the
//      anchor guard (read on `conn`, with the archive file at `archive_path` when
//      present) admits. Those files alone are read in full, newest claim first, until
//      one passes, so a damaged or foreign file cannot push the clock; only a clock
//      running ahead of this one (an injected one, another machine's, a wall clock that
//      stepped back since) writes a snapshot that gets here.
//  (4) A claim past wall clock + tolerance (unless the policy allows future stamps) is
//      passed over with a warning.
// Snapshots are a cache, so this never fails: none when no snapshot qualifies.
std::optional<Instant> newest_snapshot_floor(
    const sql::Connection& conn, const std::filesystem::path& dir,
    const std::optional<std::filesystem::path>& archive_path, std::optional<Instant> stored,
    Instant next, const FutureStamps& policy);

}  // namespace korvane
