// Spans between Python and the core: a core Duration (whole seconds and nanoseconds)
// out as a datetime.timedelta, in from a timedelta or a number of seconds.
//
// Invariants:
//  (1) A timedelta holds microseconds: outbound, the nanoseconds below a microsecond are
//      cut off, never rounded up.
//  (2) Inbound seconds are rounded to whole nanoseconds, and a span too long for a
//      Duration saturates at the largest one instead of wrapping.
// Threading: call with the interpreter lock held (duration_from_seconds touches no
// Python object and may be called without it); nothing is kept between calls.
// Failure: raises; see each function.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>

#include "util/duration.h"

namespace korvane::python {

namespace py = pybind11;

// A timedelta of whole days, the remaining seconds and the microseconds (invariant (1)).
// OverflowError when the days do not fit a timedelta.
py::object duration_to_timedelta(Duration duration);
// A finite, non-negative number of seconds as a Duration (invariant (2)).
// Requires: seconds >= 0 and finite.
Duration duration_from_seconds(double seconds);
// A datetime.timedelta (or subclass) that is positive, or a positive finite number of
// seconds (rounded to whole nanoseconds). ValueError "expected a positive duration, got
// {}" for a timedelta of zero or less; TypeError for what is neither; ValueError
// "expected a positive, finite duration, got {} seconds" for another number.
Duration coerce_positive_duration(py::handle value);

// The `half_life` of the searches: none for a null handle or None; a timedelta that is
// not negative; else a number through Python's float protocol, rounded to whole
// nanoseconds. TypeError "half_life must be a datetime.timedelta or a number of
// seconds" for what is neither (a negative timedelta included); ValueError "half_life
// must be a finite, non-negative span" for NaN, an infinity or a negative number; and
// ValueError for a zero span (every hit not exactly as old as the instant would decay
// to the worst score) and for 2^64 seconds or more.
std::optional<Duration> parse_half_life(py::handle value);

}  // namespace korvane::python
