// The future-stamp check of open, over the newest stored stamp (clock_seed_sql.h).
#include "store/clock_seed.h"

#include <string>

#include "store/clock_seed_sql.h"
#include "util/clock.h"
#include "util/log.h"
#include "util/quote.h"

namespace korvane {
namespace {

constexpr uint64_t kDefaultToleranceSecs = 86'400;
constexpr std::string_view kLogTarget = "korvane::clock";

}  // namespace

Result<std::optional<Instant>> newest_recorded_at(const sql::Connection& conn,
                                                  const FutureStamps& policy) {
  auto newest = newest_stored_stamp(conn);
  if (!newest) return fail(std::move(newest.error()));
  if (!newest->has_value()) return std::nullopt;  // no floor
  const std::string& stored = **newest;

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
