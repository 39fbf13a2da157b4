// Instants between Python and the core (timestamps.h).
#include "convert/timestamps.h"

#include <array>
#include <charconv>
#include <cstdio>
#include <limits>

#include "convert/arguments.h"
#include "convert/datetime_api.h"
#include "convert/texts.h"
#include "error_mapping.h"
#include "util/timestamp.h"

namespace korvane::python {
namespace {

[[noreturn]] void raise_invalid_timestamp(std::string value, std::string reason) {
  raise_db_error(errors::InvalidTimestamp{std::move(value), std::move(reason)});
}

// One attribute of a datetime read as an unsigned 32-bit integer.
uint32_t datetime_field(py::handle datetime, const char* name) {
  py::object field = datetime.attr(name);
  const unsigned long value = PyLong_AsUnsignedLong(field.ptr());
  if (value == static_cast<unsigned long>(-1) && PyErr_Occurred()) throw py::error_already_set();
  if (value > std::numeric_limits<uint32_t>::max()) {
    raise_overflow(std::string("datetime field ") + name + " does not fit 32 bits");
  }
  return static_cast<uint32_t>(value);
}

std::string format_aware_datetime(py::handle value) {
  ensure_datetime_api();
  py::object utc = py::reinterpret_borrow<py::object>(PyDateTime_TimeZone_UTC);
  py::object in_utc;
  try {
    in_utc = value.attr("astimezone")(utc);
  } catch (py::error_already_set& failure) {
    // An aware datetime near either end of datetime's range can name an instant
    // before year 1 (or after 9999) in UTC, which no stored row may carry.
    if (!failure.matches(PyExc_OverflowError)) throw;
    raise_invalid_timestamp(utf8_of(py::str(value)),
                            "its UTC instant lies outside the years 1 to 9999");
  }
  char text[64];
  std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02u.%06uZ",
                datetime_field(in_utc, "year"), datetime_field(in_utc, "month"),
                datetime_field(in_utc, "day"), datetime_field(in_utc, "hour"),
                datetime_field(in_utc, "minute"), datetime_field(in_utc, "second"),
                datetime_field(in_utc, "microsecond"));
  return text;
}

constexpr std::string_view kNaiveReason =
    "naive datetime: it carries no offset, so which instant it names is unknown. Attach a "
    "timezone (datetime.timezone.utc, or your own) rather than letting one be assumed";
constexpr std::string_view kDateReason =
    "a date names a day, not an instant. Pass an aware datetime, or the canonical string "
    "YYYY-MM-DDTHH:MM:SS.ffffffZ";

}  // namespace

std::string coerce_timestamp(py::handle value) {
  if (!value || value.is_none()) return std::string(kOpen);
  if (PyUnicode_Check(value.ptr())) {
    const std::string text = utf8_of(value);
    // A text must name a real instant, not only have the shape of one: a month 13
    // stored here would make every later read of the row fail.
    if (Result<Instant> parsed = parse_timestamp(text); !parsed) {
      raise_db_error(std::move(parsed.error()));
    }
    return unwrap(canonicalize_timestamp(text));
  }
  ensure_datetime_api();
  if (PyDateTime_Check(value.ptr())) {
    const bool naive = value.attr("tzinfo").is_none() || value.attr("utcoffset")().is_none();
    if (naive) raise_invalid_timestamp(utf8_of(py::str(value)), std::string(kNaiveReason));
    return format_aware_datetime(value);
  }
  if (PyDate_Check(value.ptr())) {
    raise_invalid_timestamp(utf8_of(py::str(value)), std::string(kDateReason));
  }
  throw py::type_error(
      "expected a canonical timestamp string, an aware datetime, or None for an open "
      "interval; got " +
      type_name_of(value));
}

namespace {

// Characters [start, end) as a signed 32-bit decimal ("+" or "-" allowed first).
std::optional<int32_t> parse_timestamp_field(std::string_view text, size_t start, size_t end) {
  if (start >= end || end > text.size()) return std::nullopt;
  std::string_view field = text.substr(start, end - start);
  // from_chars takes a leading '-' but not '+'; a '+' must be followed by digits only.
  if (field.front() == '+') {
    field.remove_prefix(1);
    if (field.empty() || field.front() == '-') return std::nullopt;
  }
  int32_t value = 0;
  const auto [ptr, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
  if (ec != std::errc() || ptr != field.data() + field.size()) return std::nullopt;
  return value;
}

}  // namespace

py::object render_timestamp(std::string_view text) {
  if (text.size() != kTimestampLength) {
    raise_invalid_timestamp(std::string(text), "stored timestamp is not canonical (wrong length)");
  }
  if (text == kOpen) return py::none();
  constexpr std::array<std::pair<size_t, size_t>, 7> kFields = {
      {{0, 4}, {5, 7}, {8, 10}, {11, 13}, {14, 16}, {17, 19}, {20, 26}}};
  std::array<int32_t, 7> parts{};
  for (size_t i = 0; i < kFields.size(); ++i) {
    const std::optional<int32_t> part =
        parse_timestamp_field(text, kFields[i].first, kFields[i].second);
    if (!part) raise_invalid_timestamp(std::string(text), "stored timestamp is not canonical");
    parts[i] = *part;
  }
  ensure_datetime_api();
  // The canonical range starts at year 0000, datetime at year 1; writes refuse such
  // instants, but a file written before they did can still hold one.
  if (parts[0] < 1) {
    raise_invalid_timestamp(std::string(text),
                            "stored timestamp lies before year 1, which datetime cannot hold");
  }
  PyObject* datetime = PyDateTimeAPI->DateTime_FromDateAndTime(
      parts[0], parts[1], parts[2], parts[3], parts[4], parts[5], parts[6], PyDateTime_TimeZone_UTC,
      PyDateTimeAPI->DateTimeType);
  if (datetime == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(datetime);
}

}  // namespace korvane::python
