// Duration: a span of whole seconds plus nanoseconds.
//
// std::chrono::nanoseconds stops at 292 years, but callers hand us spans as large as
// Python's timedelta allows (about 2.7 million years), so the store keeps the two
// parts apart, the way the archive window and the future-stamp tolerance need them.
// Plain value; thread-compatible.
#pragma once

#include <compare>
#include <cstdint>

namespace korvane {

struct Duration {
  uint64_t secs = 0;   // whole seconds
  uint32_t nanos = 0;  // 0..999'999'999

  static constexpr Duration from_secs(uint64_t s) { return {s, 0}; }
  static constexpr Duration from_millis(uint64_t ms) {
    return {ms / 1000, static_cast<uint32_t>((ms % 1000) * 1'000'000)};
  }
  static constexpr Duration from_micros(uint64_t us) {
    return {us / 1'000'000, static_cast<uint32_t>((us % 1'000'000) * 1000)};
  }
  static constexpr Duration from_nanos(uint64_t ns) {
    return {ns / 1'000'000'000, static_cast<uint32_t>(ns % 1'000'000'000)};
  }

  friend constexpr auto operator<=>(const Duration&, const Duration&) = default;
};

}  // namespace korvane
