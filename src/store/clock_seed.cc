// The newest-stamp query and the future-stamp check of open.
#include "store/clock_seed.h"

#include <string>

#include "sql/connection.h"
#include "sql/statement.h"
#include "util/clock.h"
#include "util/log.h"
#include "util/quote.h"

namespace korvane {
namespace {

constexpr uint64_t kDefaultToleranceSecs = 86'400;
constexpr std::string_view kLogTarget = "korvane::clock";

// The newest stamp of concepts, links and forked branches. MAX over the texts is
// MAX over time (canonical texts order like their instants). A fork's created_at is
// never before its forked_at, so it stands for both.
constexpr std::string_view kNewestRecordedAtSql =
    "SELECT MAX(recorded_at) FROM (\n"
    "                 SELECT MAX(recorded_at) AS recorded_at FROM concepts\n"
    "                 UNION ALL\n"
    "                 SELECT MAX(recorded_at) AS recorded_at FROM links\n"
    "                 UNION ALL\n"
    "                 SELECT MAX(created_at) AS recorded_at FROM branches"
    " WHERE parent_id IS NOT NULL\n"
    "             )";

}  // namespace

Result<std::optional<Instant>> newest_recorded_at(const sql::Connection& conn,
                                                  const FutureStamps& policy) {
  auto stmt = conn.prepare(kNewestRecordedAtSql);
  if (!stmt) return fail(std::move(stmt.error()));
  auto has_row = stmt->step();
  if (!has_row) return fail(std::move(has_row.error()));
  // The schema keeps every stamp text; anything else (NULL of an empty store, or a
  // value of another type) is no floor.
  if (!*has_row || stmt->column_type(0) != sql::ColumnType::Text) return std::nullopt;
  const std::string stored = stmt->column_string(0);

  auto parsed = parse_timestamp(stored);
  if (!parsed) {
    std::string message = "clock: failed to parse MAX(recorded_at)=";
    append_quoted(message, stored);
    message += ": ";
    message += parsed.error().message();
    message += "; no floor applied";
    log_warn(kLogTarget, message);
    return std::nullopt;
  }
  if (policy.mode == FutureStamps::Mode::kAllow) return *parsed;

  const Duration tolerance = policy.mode == FutureStamps::Mode::kDefault
                                 ? Duration::from_secs(kDefaultToleranceSecs)
                                 : policy.tolerance;
  const Instant limit = add_saturating(clamp_instant(wall_clock_now()), tolerance);
  if (*parsed > limit) {
    return fail(errors::FutureRecordedAt{stored, format_timestamp(limit)});
  }
  return *parsed;
}

}  // namespace korvane
