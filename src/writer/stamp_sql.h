// The statements of the turn's stamp (stamped_transaction.h): whether another connection
// committed to the file since this one last looked, and the newest stamp stored in the
// file, which every later stamp must follow.
//
// Invariants:
//  (1) Canonical texts order like their instants, so MAX over the texts is MAX over
//      time.
//  (2) The newest stamp reads only what an index answers in a few page reads: the log's
//      recorded_at, the links' recorded_at, and the created_at of forked branches (a
//      small table). A concept row carries no stamp the log lacks: every concept write
//      logs its recorded_at in the same statement, and the archive keeps each entity's
//      newest log row hot. Open's seed reads the concepts themselves once
//      (store/clock_seed_sql.h).
//  (3) A value that is not text is no stamp (the schema keeps every stamp text).
// Threading: each function runs one statement, leased from the connection's statement
// cache, on the connection it is given.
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

// Changes only when another connection committed to the main file since this connection
// last ran it; its own commits leave it as it was.
inline constexpr std::string_view kDataVersionSql = "PRAGMA data_version";
enum class DataVersionColumn : int { data_version = 0 };

[[nodiscard]] Result<int64_t> data_version(const sql::Connection& conn);

inline constexpr std::string_view kNewestWriteStampSql =
    "SELECT MAX(recorded_at) AS recorded_at FROM (\n"
    "                 SELECT MAX(recorded_at) AS recorded_at FROM transaction_log\n"
    "                 UNION ALL\n"
    "                 SELECT MAX(recorded_at) AS recorded_at FROM links\n"
    "                 UNION ALL\n"
    "                 SELECT MAX(created_at) AS recorded_at FROM branches"
    " WHERE parent_id IS NOT NULL\n"
    "             )";
enum class NewestWriteStampColumn : int { recorded_at = 0 };

// The newest stamp of the log, the links and the forks (invariant 2), as stored; none
// for a store that holds none.
[[nodiscard]] Result<std::optional<std::string>> newest_write_stamp(const sql::Connection& conn);

}  // namespace korvane
