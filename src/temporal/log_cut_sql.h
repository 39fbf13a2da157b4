// The statements that tell whether a snapshot's cut is a cut of this file's log (log_cut.h):
// the log's rows from a seq_id on, at most two, in the hot log and in the archive file's
// log attached as `cold`, which keeps the seq_id of every row an archive session moved.
//
// Invariants:
//  (1) Each text is one seek of the table's integer key: the row at the seq_id (when there
//      is one) and the row after it, whatever the size of the log.
//  (2) A recorded_at that is not text reads as absent (log_sql.h, invariant 2).
// Threading: each function runs one statement on the caller's connection, leased from its
// statement cache.
// Failure: Engine for a statement that cannot be prepared, bound or stepped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace korvane::sql {
class Connection;
}

namespace korvane::temporal {

inline constexpr std::string_view kHotLogRowsFromSql =
    "SELECT seq_id, recorded_at FROM main.transaction_log WHERE seq_id >= ?1 ORDER BY seq_id "
    "LIMIT 2";
inline constexpr std::string_view kArchiveLogRowsFromSql =
    "SELECT seq_id, recorded_at FROM cold.transaction_log WHERE seq_id >= ?1 ORDER BY seq_id "
    "LIMIT 2";
enum class LogRowsFromParam : int { seq_id = 1 };
enum class LogRowsFromColumn : int { seq_id = 0, recorded_at = 1 };

// One row of a log as a cut sees it.
struct LogRowStamp {
  int64_t seq_id = 0;
  std::optional<std::string> recorded_at;  // none when not text (invariant 2)
};

enum class LogSide : uint8_t {
  Hot,      // main.transaction_log
  Archive,  // cold.transaction_log; requires the archive attached as `cold`
};

// The first two rows of `side`'s log at or after `seq_id`, in seq_id order.
[[nodiscard]] Result<std::vector<LogRowStamp>> log_rows_from(const sql::Connection& conn,
                                                             LogSide side, int64_t seq_id);

}  // namespace korvane::temporal
