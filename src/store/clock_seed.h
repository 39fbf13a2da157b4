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

// The newest instant a snapshot in `dir` describes, which the clock must stay after as
// well: a write stamped at or before it would be one the snapshot claims to cover
// without holding it, and the chain checks would report a divergence on a healthy
// store. Only a snapshot a reconstruction could anchor on counts: one that reads back
// whole, anchored at a seq_id this file has given (clock_seed_sql.h, invariant 3), and
// that the anchor guard (read on `conn`, with the archive file at `archive_path` when
// present) admits, so a damaged or foreign file cannot push every later stamp ahead.
// Files claiming no more than `stored` (the stored stamps' floor) are read no further
// than their headers, since they could not raise it. Snapshots are a cache, so this
// never fails: none when no snapshot qualifies, and a claim past wall clock +
// tolerance (unless the policy allows future stamps) is passed over with a warning.
std::optional<Instant> newest_snapshot_floor(
    const sql::Connection& conn, const std::filesystem::path& dir,
    const std::optional<std::filesystem::path>& archive_path, std::optional<Instant> stored,
    const FutureStamps& policy);

}  // namespace korvane
