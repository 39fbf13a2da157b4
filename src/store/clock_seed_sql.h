// The clock seed's statements: the newest stamp stored in the ledger, which every later
// stamp must follow (clock_seed.h decides what to do with it), and the log's sequence.
//
// Invariants:
//  (1) The newest stamp is the seed form of writer/stamp_sql.h's one builder
//      (NewestStampRead::Seed): the concepts, the links and the log, and every forked
//      branch (the trunk's row is stamped by the wall clock when the file is made, and
//      would drag an injected clock along).
//  (2) The log counts as well as the rows: a stamp of the log no row keeps (a branch
//      archive's event) is one every write stamps past and one a snapshot may be taken
//      at.
//  (3) The log's sequence (sqlite_sequence) is the highest seq_id the file ever gave a
//      log row, archived or not: no snapshot of this file anchors past it.
// Threading: runs at open, on the connection its caller owns.
// Failure: Engine.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"

namespace korvane {

namespace sql {
class Connection;
}

// The newest recorded_at of concepts, links and the log, or created_at of a forked
// branch (invariants 1 and 2), as stored; none for an empty store or a value that is
// not text. Prepared for its one use.
[[nodiscard]] Result<std::optional<std::string>> newest_stored_stamp(const sql::Connection& conn);

inline constexpr std::string_view kNewestLoggedSeqSql =
    "SELECT seq FROM sqlite_sequence WHERE name = 'transaction_log'";
enum class NewestLoggedSeqColumn : int { seq = 0 };

// The highest seq_id the file ever gave a log row (invariant 3); 0 when none.
[[nodiscard]] Result<int64_t> newest_logged_seq(const sql::Connection& conn);

}  // namespace korvane
