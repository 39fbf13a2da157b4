// Window boundaries of a windowed archive (archive_windows.h).
#include "archive/archive_windows.h"

#include <utility>

#include "util/format.h"
#include "util/timestamp.h"

namespace korvane {
namespace {

using u128 = unsigned __int128;

// Works in 128 bits because seconds times a billion overflows 64 bits from about 18.4 billion
// seconds on.
u128 nanos_of(Duration d) {
  return static_cast<u128>(d.secs) * 1'000'000'000u + d.nanos;
}

Duration duration_of(u128 nanos) {
  return {static_cast<uint64_t>(nanos / 1'000'000'000u),
          static_cast<uint32_t>(nanos % 1'000'000'000u)};
}

// std::to_string has no overload for 128-bit values. Digits come out lowest first and are put in
// front; the do-while makes zero give "0" and not an empty string.
std::string decimal(u128 value) {
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(value % 10u)));
    value /= 10u;
  } while (value != 0);
  return digits;
}

}  // namespace

Result<std::vector<std::string>> archive_window_boundaries(std::optional<std::string_view> oldest,
                                                           std::string_view cutoff,
                                                           Duration window) {
  // Returns before the window is looked at, so even a zero window is accepted when there is
  // nothing to archive.
  if (!oldest) return std::vector<std::string>{std::string(cutoff)};
  auto from = parse_timestamp(*oldest);
  if (!from) return fail(std::move(from.error()));
  auto to = parse_timestamp(cutoff);
  if (!to) return fail(std::move(to.error()));
  // Has to come before the division by `step` below.
  if (window == Duration{}) {
    return fail(errors::ArchiveWindow{
        window, "a zero-length window never advances past the first boundary"});
  }
  // Needs `oldest` no later than the cutoff, since a negative difference would turn into a huge
  // unsigned one.
  const u128 span = static_cast<u128>(to->micros - from->micros) * 1000u;
  const u128 step = nanos_of(window);
  // Rounds up, so a remainder gets a shorter last session: 10 days in windows of 3 give 3 full
  // sessions and 1 more.
  const u128 sessions = span / step + (span % step != 0 ? 1 : 0);
  // Checked before the reserve and the loop, so a tiny window over a long span cannot allocate
  // without bound.
  if (sessions > kMaxArchiveSessions) {
    return fail(errors::ArchiveWindow{
        window, "a span of " + format_duration(duration_of(span)) + " would need " +
                    decimal(sessions) + " sessions (limit " + std::to_string(kMaxArchiveSessions) +
                    "); widen the window"});
  }
  std::vector<std::string> boundaries;
  boundaries.reserve(static_cast<size_t>(sessions));
  // Counted from the lowest instant so that the value is not negative and the division below
  // rounds down for early instants too.
  const u128 origin = static_cast<u128>(from->micros - Instant::kMinMicros) * 1000u;
  for (u128 j = 1; j < sessions; ++j) {
    // Each boundary is computed from the origin, so truncation does not add up: a window of 1500
    // ns gives offsets of 1, 3 and 4 microseconds.
    const u128 at = (origin + j * step) / 1000u;  // microseconds truncated
    boundaries.push_back(format_timestamp(Instant{static_cast<int64_t>(at) + Instant::kMinMicros}));
  }
  // The caller's own text goes in last, unrounded. With one session the loop adds nothing and this
  // is the only boundary.
  boundaries.emplace_back(cutoff);
  return boundaries;
}

}  // namespace korvane
