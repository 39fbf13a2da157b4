// Plain-text renderings of numbers and durations used in messages and log lines.
//
// Invariants:
//  (1) format_float_shortest never uses exponent form, and its text reads back as the
//      same double (shortest such text, so 0.1 + 0.2 shows all 17 digits it needs).
//  (2) format_duration shows the whole span exactly: nothing is rounded away.
// Pure functions; safe on any thread; never fail.
#pragma once

#include <string>

#include "util/duration.h"

namespace korvane {

// Shortest round-trip decimal in positional notation: -2 (no ".0" when whole), -0.5,
// 1000000000000000000000 for 1e21, 0.0000001 for 1e-7, "-0" for negative zero. NaN
// renders as "NaN", the infinities as "inf" and "-inf".
std::string format_float_shortest(double value);

// The span in the largest fitting unit, with trailing fractional zeros dropped:
// "86400s", "1.5s" when there are whole seconds; else "250ms", "1.5ms" from one
// millisecond; else microseconds with the micro sign U+00B5 ("1µs", "2.5µs"); else
// nanoseconds ("999ns", and "0ns" for zero).
std::string format_duration(Duration duration);

}  // namespace korvane
