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
// recorded_at of concepts and links, and the newest created_at of a forked branch (so
// a wall clock that stepped back cannot stamp a write on a parent before a fork
// instant). The trunk's own row is not a fork and does not count: it is stamped by
// the wall clock when the file is made, and would drag an injected clock along.
// None for an empty store, or for a stored value that does not parse (logged as a
// warning; the open goes on without a floor).
// Failure: Engine when the query fails; FutureRecordedAt when the stamp lies past
// wall clock + tolerance (a stamp exactly at that limit passes).
[[nodiscard]] Result<std::optional<Instant>> newest_recorded_at(const sql::Connection& conn,
                                                                const FutureStamps& policy);

// The newest instant a snapshot in `dir` describes (its header's), which the clock
// must stay after as well: a write stamped at or before it would be one the snapshot
// claims to cover without holding it, and the chain checks would report a divergence
// on a healthy store. Snapshots are a cache, so this never fails: none when there is
// no snapshot, and none (with a warning) for an instant past wall clock + tolerance
// (unless the policy allows future stamps), which a damaged file must not force on
// every later write.
std::optional<Instant> newest_snapshot_floor(const std::filesystem::path& dir,
                                             const FutureStamps& policy);

}  // namespace korvane
