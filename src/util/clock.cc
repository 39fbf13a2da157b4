// The clocks and the seeding read at open.
//
// Every step is saturating at the ends of the canonical range: a seed, floor or
// advance past OPEN pins the clock at OPEN instead of wrapping the int64 count into
// the distant past (which would stamp writes before everything stored).
#include "util/clock.h"

#include <algorithm>
#include <string>

#include "sql/connection.h"
#include "sql/statement.h"
#include "util/log.h"
#include "util/quote.h"

namespace korvane {
namespace {

constexpr int64_t kMicrosPerSecond = 1'000'000;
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

Instant clamp(Instant instant) {
  return Instant{std::clamp(instant.micros, Instant::kMinMicros, Instant::kMaxMicros)};
}

// `instant` (inside the canonical range) plus `span`, pinned at the range's end.
// The sub-microsecond part of the span is dropped: instants are whole microseconds.
Instant add_saturating(Instant instant, Duration span) {
  const auto headroom = static_cast<uint64_t>(Instant::kMaxMicros - instant.micros);
  if (span.secs > headroom / kMicrosPerSecond) return Instant{Instant::kMaxMicros};
  const uint64_t micros = span.secs * kMicrosPerSecond + span.nanos / 1000;
  if (micros > headroom) return Instant{Instant::kMaxMicros};
  return Instant{instant.micros + static_cast<int64_t>(micros)};
}

Instant next_micro(Instant instant) {
  return Instant{instant.micros < Instant::kMaxMicros ? instant.micros + 1 : instant.micros};
}

}  // namespace

SystemClock::SystemClock(Instant last_issued) : last_(clamp(last_issued)) {}

std::string SystemClock::now() {
  Instant issued;
  {
    std::lock_guard lock(mutex_);
    const Instant wall = wall_clock_now();
    issued = wall > last_ ? wall : next_micro(last_);  // keeps invariant (1)
    last_ = issued;
  }
  return format_timestamp(issued);
}

void SystemClock::raise_floor(Instant floor) {
  std::lock_guard lock(mutex_);
  last_ = std::max(last_, clamp(floor));  // the next now() is at least floor + 1us
}

FakeClock::FakeClock(Instant initial) : next_(clamp(initial)) {}

std::string FakeClock::now() {
  Instant issued;
  {
    std::lock_guard lock(mutex_);
    issued = next_;
    next_ = next_micro(next_);
  }
  return format_timestamp(issued);
}

void FakeClock::raise_floor(Instant floor) {
  std::lock_guard lock(mutex_);
  if (next_ <= floor) next_ = next_micro(clamp(floor));  // keeps invariant (2)
}

std::string FakeClock::peek() const {
  std::lock_guard lock(mutex_);
  return format_timestamp(next_);
}

void FakeClock::advance(Duration by) {
  std::lock_guard lock(mutex_);
  next_ = add_saturating(next_, by);
}

Result<std::optional<Instant>> newest_recorded_at(const sql::Connection& conn,
                                                  const FutureStamps& policy) {
  auto stmt = conn.prepare(kNewestRecordedAtSql);
  if (!stmt) return fail(std::move(stmt.error()));
  auto has_row = stmt->step();
  if (!has_row) return fail(std::move(has_row.error()));
  // The schema keeps every stamp text; anything else (NULL of an empty store, or a
  // value of another type) is no floor.
  if (!*has_row || stmt->column_type(0) != SQLITE_TEXT) return std::nullopt;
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
  const Instant limit = add_saturating(clamp(wall_clock_now()), tolerance);
  if (*parsed > limit) {
    return fail(errors::FutureRecordedAt{stored, format_timestamp(limit)});
  }
  return *parsed;
}

}  // namespace korvane
