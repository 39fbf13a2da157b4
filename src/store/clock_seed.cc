// The floor of the clock at open: the newest stored stamp (clock_seed_sql.h) with its
// future-stamp check, and the newest snapshot's instant.
#include "store/clock_seed.h"

#include <algorithm>
#include <string>

#include "store/clock_seed_sql.h"
#include "temporal/log_cut.h"
#include "temporal/snapshot_dir.h"
#include "util/clock.h"
#include "util/log.h"
#include "util/quote.h"

namespace korvane {
namespace {

// Works out the lower bounds the clock starts from, one from the ledger's newest stamp and one
// from the snapshot directory. The stamp read by newest_recorded_at is meant to come back as
// `stored` in newest_snapshot_floor, so it runs first. Both take their upper limit from
// future_limit, which reads the wall clock anew on each call. Past that limit a ledger stamp is an
// error, while a snapshot's claim only earns a warning.
constexpr uint64_t kDefaultToleranceSecs = 86'400;
constexpr std::string_view kLogTarget = "korvane::clock";

// The latest instant a stamp may carry under `policy`; none: no limit.
std::optional<Instant> future_limit(const FutureStamps& policy) {
  if (policy.mode == FutureStamps::Mode::kAllow) return std::nullopt;
  const Duration tolerance = policy.mode == FutureStamps::Mode::kDefault
                                 ? Duration::from_secs(kDefaultToleranceSecs)
                                 : policy.tolerance;
  // Saturates so that a very large caller-supplied tolerance stops at the end of the range instead
  // of wrapping into the past.
  return add_saturating(clamp_instant(wall_clock_now()), tolerance);
}

}  // namespace

std::optional<Instant> newest_snapshot_floor(
    const sql::Connection& conn, const std::filesystem::path& dir,
    const std::optional<std::filesystem::path>& archive_path, std::optional<Instant> stored,
    const FutureStamps& policy) {
  // Snapshot instants are unsigned: a negative stamp cast directly would become a huge bound, so
  // none, zero and negative all become 0.
  const uint64_t above =
      stored && stored->micros > 0 ? static_cast<uint64_t>(stored->micros) : uint64_t{0};
  uint64_t at_most = static_cast<uint64_t>(Instant::kMaxMicros);
  const auto limit = future_limit(policy);
  if (limit) at_most = limit->micros > 0 ? static_cast<uint64_t>(limit->micros) : uint64_t{0};
  // Headers and names only (case 2): the log answers for each claim by one seek.
  const temporal::LogCutCheck cuts(conn, archive_path);
  const auto found = temporal::newest_snapshot_floor_instant(
      dir, above, at_most,
      [&](const temporal::SnapshotCut& cut, const MaterializedState*, std::string_view) {
        return cuts.judge(cut);
      });
  // `newest_claim` is separate from `instant`, so a warning here does not stop an older snapshot
  // from giving the floor below.
  if (limit && found.newest_claim && *found.newest_claim > at_most) {
    // The claim is an unchecked uint64_t, capped here so that the cast to int64_t cannot turn
    // negative.
    log_warn(kLogTarget,
             "clock: a snapshot in " + quote_text(dir.native()) + " claims the instant " +
                 format_timestamp(Instant{static_cast<int64_t>(std::min<uint64_t>(
                     *found.newest_claim, static_cast<uint64_t>(Instant::kMaxMicros)))}) +
                 ", past the wall clock's tolerance; not used as a floor");
  }
  if (!found.instant) return std::nullopt;
  return Instant{static_cast<int64_t>(*found.instant)};
}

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
  const auto limit = future_limit(policy);
  // With the wall clock at 1,000,000 s and the default tolerance, the limit is 1,086,400 s; one
  // microsecond more fails.
  if (limit && *parsed > *limit) {
    return fail(errors::FutureRecordedAt{stored, format_timestamp(*limit)});
  }
  return *parsed;
}

}  // namespace korvane
