// The clocks.
//
// Every step is saturating at the ends of the canonical range: a seed, floor or
// advance past OPEN pins the clock at OPEN instead of wrapping the int64 count into
// the distant past (which would stamp writes before everything stored).
#include "util/clock.h"

#include <algorithm>
#include <string>

namespace korvane {
namespace {

constexpr int64_t kMicrosPerSecond = 1'000'000;

}  // namespace

Instant clamp_instant(Instant instant) {
  return Instant{std::clamp(instant.micros, Instant::kMinMicros, Instant::kMaxMicros)};
}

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

SystemClock::SystemClock(Instant last_issued) : last_(clamp_instant(last_issued)) {}

namespace {

// The stamp after `last` at the wall clock `wall` (invariant 1).
Instant next_stamp(Instant wall, Instant last) {
  return wall > last ? wall : next_micro(last);
}

}  // namespace

std::string SystemClock::now() {
  Instant issued;
  {
    std::lock_guard lock(mutex_);
    issued = next_stamp(wall_clock_now(), last_);
    last_ = issued;
  }
  return format_timestamp(issued);
}

void SystemClock::raise_floor(Instant floor) {
  std::lock_guard lock(mutex_);
  last_ = std::max(last_, clamp_instant(floor));  // the next now() is at least floor + 1us
}

FakeClock::FakeClock(Instant initial) : next_(clamp_instant(initial)) {}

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
  if (next_ <= floor) next_ = next_micro(clamp_instant(floor));  // keeps invariant (2)
}

std::string FakeClock::peek() const {
  std::lock_guard lock(mutex_);
  return format_timestamp(next_);
}

void FakeClock::advance(Duration by) {
  std::lock_guard lock(mutex_);
  next_ = add_saturating(next_, by);
}

}  // namespace korvane
