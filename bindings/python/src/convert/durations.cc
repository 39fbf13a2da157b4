// Spans between Python and the core (durations.h).
#include "convert/durations.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "convert/arguments.h"
#include "convert/datetime_api.h"
#include "convert/texts.h"
#include "util/format.h"

namespace korvane::python {

// The seconds split into days and a remainder, as a timedelta keeps them: 90061 s and 1500 ns
// become 1 day, 3661 s and 1 microsecond.
py::object duration_to_timedelta(Duration duration) {
  constexpr uint64_t kSecondsPerDay = 86400;
  constexpr uint64_t kMaxTimedeltaDays = 999'999'999;
  const uint64_t days = duration.secs / kSecondsPerDay;
  // Must come before the cast to int below: secs is 64-bit, so days can reach about 2.1e14, which
  // an int cannot hold.
  if (days > kMaxTimedeltaDays) {
    raise_overflow("a span of " + std::to_string(days) + " days does not fit a datetime.timedelta");
  }
  ensure_datetime_api();
  PyObject* delta =
      PyDelta_FromDSU(static_cast<int>(days), static_cast<int>(duration.secs % kSecondsPerDay),
                      static_cast<int>(duration.nanos / 1000));
  if (delta == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(delta);
}

Duration duration_from_seconds(double seconds) {
  // 2^64 as a double; anything at or beyond it saturates.
  constexpr double kSecondsLimit = 18446744073709551616.0;
  // Written as a negated comparison so that NaN, which compares false, also ends here: converting
  // NaN or 2^64 to uint64_t is undefined.
  if (!(seconds < kSecondsLimit))
    return Duration{std::numeric_limits<uint64_t>::max(), 999'999'999};
  const double whole = std::floor(seconds);
  auto secs = static_cast<uint64_t>(whole);
  // Rounding can reach a full second: for 1.9999999999 the fraction gives 1000000000 ns, which the
  // branch below carries, returning 2 s and 0 ns.
  auto nanos = static_cast<uint64_t>(std::llround((seconds - whole) * 1e9));
  if (nanos >= 1'000'000'000) {
    nanos -= 1'000'000'000;
    // At the maximum the carry would wrap secs to zero, so the span saturates instead.
    if (secs == std::numeric_limits<uint64_t>::max()) return Duration{secs, 999'999'999};
    ++secs;
  }
  return Duration{secs, static_cast<uint32_t>(nanos)};
}

// A timedelta is read field by field and stays exact; anything else goes through the float
// protocol and duration_from_seconds.
Duration coerce_positive_duration(py::handle value) {
  ensure_datetime_api();
  if (PyDelta_Check(value.ptr())) {
    // Python normalises the fields, so minus one microsecond arrives as days -1, seconds 86399,
    // microseconds 999999; testing days alone finds the sign.
    const int64_t days = PyDateTime_DELTA_GET_DAYS(value.ptr());
    const int64_t secs = PyDateTime_DELTA_GET_SECONDS(value.ptr());
    const int64_t micros = PyDateTime_DELTA_GET_MICROSECONDS(value.ptr());
    // days carries the sign; seconds and microseconds are never negative.
    if (days < 0 || (days == 0 && secs == 0 && micros == 0)) {
      throw py::value_error("expected a positive duration, got " + utf8_of(py::str(value)));
    }
    // Neither cast loses anything: a timedelta has at most 999999999 days, about 8.64e13 s, and
    // fewer than 1000000 microseconds, so under 1e9 ns.
    return Duration{static_cast<uint64_t>(days * 86400 + secs),
                    static_cast<uint32_t>(micros * 1000)};
  }
  const double seconds = PyFloat_AsDouble(value.ptr());
  // -1.0 is also an ordinary result, so only the error indicator tells a failed conversion from
  // the number -1.
  if (seconds == -1.0 && PyErr_Occurred()) {
    // Only a TypeError means the wrong kind of argument; another exception, such as one raised
    // inside __float__, reaches the caller unchanged.
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
    PyErr_Clear();
    throw py::type_error("expected a datetime.timedelta or a number of seconds");
  }
  if (!(seconds > 0) || !std::isfinite(seconds)) {
    throw py::value_error("expected a positive, finite duration, got " +
                          format_float_shortest(seconds) + " seconds");
  }
  return duration_from_seconds(seconds);
}

// Zero is tested in three places, for a timedelta, for a number and after rounding, and each gives
// the same message.
std::optional<Duration> parse_half_life(py::handle value) {
  if (!value || value.is_none()) return std::nullopt;
  constexpr std::string_view kZero =
      "half_life must be a positive span: a half-life of zero decays every hit not exactly "
      "as old as as_of_valid to the farthest score";
  ensure_datetime_api();
  if (PyDelta_Check(value.ptr())) {
    const int64_t days = PyDateTime_DELTA_GET_DAYS(value.ptr());
    const int64_t secs = PyDateTime_DELTA_GET_SECONDS(value.ptr());
    const int64_t micros = PyDateTime_DELTA_GET_MICROSECONDS(value.ptr());
    if (days >= 0) {
      if (days == 0 && secs == 0 && micros == 0) throw py::value_error(std::string(kZero));
      return Duration{static_cast<uint64_t>(days * 86400 + secs),
                      static_cast<uint32_t>(micros * 1000)};
    }
    // A negative timedelta offers no float protocol: refused as a wrong kind below.
  }
  const double seconds = PyFloat_AsDouble(value.ptr());
  if (seconds == -1.0 && PyErr_Occurred()) {
    // Unlike coerce_positive_duration, every conversion failure becomes this TypeError, an int too
    // large for a double included.
    PyErr_Clear();
    throw py::type_error("half_life must be a datetime.timedelta or a number of seconds");
  }
  if (!std::isfinite(seconds) || seconds < 0) {
    throw py::value_error("half_life must be a finite, non-negative span");
  }
  // Negative zero passes the sign test above and is refused here as zero.
  if (seconds == 0) throw py::value_error(std::string(kZero));
  // Checked here because duration_from_seconds would silently saturate.
  if (seconds >= 18446744073709551616.0) {
    throw py::value_error("half_life of " + format_float_shortest(seconds) +
                          " seconds is too long a span");
  }
  // For example, 4e-10 s rounds to 0 ns and is refused below, while 6e-10 s becomes 1 ns.
  const Duration span = duration_from_seconds(seconds);
  // A positive span below half a nanosecond rounds to zero, which decay cannot divide by.
  if (span == Duration{}) throw py::value_error(std::string(kZero));
  return span;
}

}  // namespace korvane::python
