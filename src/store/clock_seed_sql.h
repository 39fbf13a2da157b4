// The clock seed's statement: the newest stamp stored in the ledger, which every later
// stamp must follow (clock_seed.h decides what to do with it).
//
// Invariants:
//  (1) Canonical texts order like their instants, so MAX over the texts is MAX over
//      time.
//  (2) Only forked branches count: the trunk's row is stamped by the wall clock when
//      the file is made, and would drag an injected clock along. A fork's created_at is
//      never before its forked_at, so it stands for both.
//  (3) The log counts as well as the rows: a stamp of the log no row keeps (a branch
//      archive's event) is one every write stamps past (writer/stamp_sql.h) and one a
//      snapshot may be taken at. Each MAX is one step down an index.
//  (4) The log's sequence (sqlite_sequence) is the highest seq_id the file ever gave a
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

inline constexpr std::string_view kNewestStoredStampSql =
    "SELECT MAX(recorded_at) AS recorded_at FROM (\n"
    "                 SELECT MAX(recorded_at) AS recorded_at FROM concepts\n"
    "                 UNION ALL\n"
    "                 SELECT MAX(recorded_at) AS recorded_at FROM links\n"
    "                 UNION ALL\n"
    "                 SELECT MAX(recorded_at) AS recorded_at FROM transaction_log\n"
    "                 UNION ALL\n"
    "                 SELECT MAX(created_at) AS recorded_at FROM branches"
    " WHERE parent_id IS NOT NULL\n"
    "             )";
enum class NewestStoredStampColumn : int { recorded_at = 0 };

// The newest recorded_at of concepts, links and the log (invariant 3), or created_at of
// a forked branch (invariant 2), as stored; none for an empty store or a value that is
// not text.
[[nodiscard]] Result<std::optional<std::string>> newest_stored_stamp(const sql::Connection& conn);

inline constexpr std::string_view kNewestLoggedSeqSql =
    "SELECT seq FROM sqlite_sequence WHERE name = 'transaction_log'";
enum class NewestLoggedSeqColumn : int { seq = 0 };

// The highest seq_id the file ever gave a log row (invariant 4); 0 when none.
[[nodiscard]] Result<int64_t> newest_logged_seq(const sql::Connection& conn);

}  // namespace korvane
