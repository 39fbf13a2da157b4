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

py::object duration_to_timedelta(Duration duration) {
  constexpr uint64_t kSecondsPerDay = 86400;
  constexpr uint64_t kMaxTimedeltaDays = 999'999'999;
  const uint64_t days = duration.secs / kSecondsPerDay;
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
  if (!(seconds < kSecondsLimit))
    return Duration{std::numeric_limits<uint64_t>::max(), 999'999'999};
  const double whole = std::floor(seconds);
  auto secs = static_cast<uint64_t>(whole);
  auto nanos = static_cast<uint64_t>(std::llround((seconds - whole) * 1e9));
  if (nanos >= 1'000'000'000) {
    nanos -= 1'000'000'000;
    if (secs == std::numeric_limits<uint64_t>::max()) return Duration{secs, 999'999'999};
    ++secs;
  }
  return Duration{secs, static_cast<uint32_t>(nanos)};
}

Duration coerce_positive_duration(py::handle value) {
  ensure_datetime_api();
  if (PyDelta_Check(value.ptr())) {
    const int64_t days = PyDateTime_DELTA_GET_DAYS(value.ptr());
    const int64_t secs = PyDateTime_DELTA_GET_SECONDS(value.ptr());
    const int64_t micros = PyDateTime_DELTA_GET_MICROSECONDS(value.ptr());
    // days carries the sign; seconds and microseconds are never negative.
    if (days < 0 || (days == 0 && secs == 0 && micros == 0)) {
      throw py::value_error("expected a positive duration, got " + utf8_of(py::str(value)));
    }
    return Duration{static_cast<uint64_t>(days * 86400 + secs),
                    static_cast<uint32_t>(micros * 1000)};
  }
  const double seconds = PyFloat_AsDouble(value.ptr());
  if (seconds == -1.0 && PyErr_Occurred()) {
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

}  // namespace korvane::python
