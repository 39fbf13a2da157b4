// Canonical timestamps: "YYYY-MM-DDTHH:MM:SS.ffffffZ", 27 characters, UTC, years
// 0000..9999 of the proleptic Gregorian calendar.
//
// Invariants:
//  (1) Canonical texts have one fixed width and are zero-padded, so comparing two of
//      them byte by byte orders them in time. Every SQL comparison of the store
//      (valid_from <= ?, ORDER BY recorded_at, MAX(recorded_at)) relies on this.
//  (2) An Instant is a signed count of microseconds since 1970-01-01T00:00:00Z; the
//      canonical range is kMinMicros..kMaxMicros, well inside int64, so every
//      canonical text that is a real date converts and every Instant formats
//      (clamped to the range).
// Pure functions; safe on any thread.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "error.h"

namespace korvane {

// The open end of an interval, the latest canonical instant.
inline constexpr std::string_view kOpen = "9999-12-31T23:59:59.999999Z";
inline constexpr size_t kTimestampLength = 27;

struct Instant {
  static constexpr int64_t kMinMicros = -62167219200000000;  // 0000-01-01T00:00:00.000000Z
  static constexpr int64_t kMaxMicros = 253402300799999999;  // 9999-12-31T23:59:59.999999Z

  int64_t micros = 0;  // since the Unix epoch; floor semantics before 1970

  friend constexpr auto operator<=>(Instant, Instant) = default;
};

// Shape only (length, digit positions, separators, final Z); month 13 passes.
bool is_canonical(std::string_view text);

// The canonical text, or the 20-character form "...SSZ" widened with ".000000".
// Failure: InvalidTimestamp(value = text as passed, "expected YYYY-MM-DDTHH:MM:SS.ffffffZ").
[[nodiscard]] Result<std::string> canonicalize_timestamp(std::string_view text);

// Canonicalises, then checks month, day of month and time components, in that order.
// Failure: InvalidTimestamp with the caller's text (never its widened form) and the
// first rule broken: the shape reason, "month out of range", "day out of range for
// month" or "time component out of range". (An instant that the platform's time type
// cannot hold is impossible here: see invariant (2).) Allocates only on failure.
[[nodiscard]] Result<Instant> parse_timestamp(std::string_view text);

// Never fails; instants outside the canonical range are clamped to its ends.
std::string format_timestamp(Instant instant);
// The same into a caller's buffer of at least kTimestampLength bytes; writes exactly
// that many (no terminator) and allocates nothing.
void format_timestamp_to(Instant instant, char* out);

// The operating system's wall clock, cut to whole microseconds (floor).
Instant wall_clock_now();

}  // namespace korvane
