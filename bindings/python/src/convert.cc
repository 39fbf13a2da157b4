// Conversions between Python values and core values, and argument errors (convert.h).
#include "convert.h"

#include <datetime.h>

#include <bit>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "errors.h"
#include "util/format.h"
#include "util/timestamp.h"
#include "validation.h"

namespace korvane::python {
namespace {

// The datetime C API table is per translation unit; every use of it stays in this file.
void ensure_datetime_api() {
  // PyDateTime_IMPORT reports a failure by leaving the pointer null with a Python exception set,
  // hence the second test. Once the table is loaded, a call costs one comparison, so callers
  // simply call this before each use.
  if (PyDateTimeAPI == nullptr) {
    PyDateTime_IMPORT;
    if (PyDateTimeAPI == nullptr) throw py::error_already_set();
  }
}

std::string call_prefix(std::string_view function) {
  return std::string(function) + "()";
}

// pybind11 has no C++ exception for OverflowError.
[[noreturn]] void raise_overflow(const std::string& message) {
  // error_already_set takes over the pending Python exception when it is constructed, so the
  // indicator must be set first.
  PyErr_SetString(PyExc_OverflowError, message.c_str());
  throw py::error_already_set();
}

[[noreturn]] void raise_invalid_timestamp(std::string value, std::string reason) {
  raise_db_error(errors::InvalidTimestamp{std::move(value), std::move(reason)});
}

// One attribute of a datetime read as an unsigned 32-bit integer.
uint32_t datetime_field(py::handle datetime, const char* name) {
  py::object field = datetime.attr(name);
  // The all-ones result is both the error mark and a possible value, so the indicator decides
  // between them. A negative attribute raises OverflowError here.
  const unsigned long value = PyLong_AsUnsignedLong(field.ptr());
  if (value == static_cast<unsigned long>(-1) && PyErr_Occurred()) throw py::error_already_set();
  // Matters where unsigned long has 64 bits: the cast below would otherwise drop the high half
  // silently.
  if (value > std::numeric_limits<uint32_t>::max()) {
    raise_overflow(std::string("datetime field ") + name + " does not fit 32 bits");
  }
  return static_cast<uint32_t>(value);
}

// Requires an aware datetime: astimezone would read a naive one as local time, so coerce_timestamp
// refuses those first. Example: 2024-03-01 01:30 at +02:00 becomes 2024-02-29T23:30:00.000000Z.
std::string format_aware_datetime(py::handle value) {
  ensure_datetime_api();
  // The macro yields a borrowed reference to the UTC singleton, so an own reference is taken
  // rather than stolen.
  py::object utc = py::reinterpret_borrow<py::object>(PyDateTime_TimeZone_UTC);
  py::object in_utc;
  try {
    in_utc = value.attr("astimezone")(utc);
  } catch (py::error_already_set& failure) {
    // An aware datetime near either end of datetime's range can name an instant
    // before year 1 (or after 9999) in UTC, which no stored row may carry.
    if (!failure.matches(PyExc_OverflowError)) throw;
    // Only the range failure is translated; any other exception, such as one raised by a custom
    // tzinfo, goes out unchanged through the rethrow above.
    raise_invalid_timestamp(utf8_of(py::str(value)),
                            "its UTC instant lies outside the years 1 to 9999");
  }
  char text[64];
  // Zero padding gives every field a fixed width: 20 digits and 7 separators, 27 characters.
  // render_timestamp reads the fields back by fixed offsets and depends on this layout.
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

// A double narrowed to float32 as IEEE round-to-nearest does, without the undefined
// behaviour of converting an out-of-range double: beyond the largest float, an infinity.
float narrow_to_float(double value) {
  // Infinities and NaN skip this branch, since the plain cast below carries them over.
  if (std::isfinite(value) && std::fabs(value) > static_cast<double>(FLT_MAX)) {
    // Half a unit in the last place above FLT_MAX is where rounding tips to infinity.
    const double tipping_point = static_cast<double>(FLT_MAX) + std::ldexp(1.0, 103);
    const float sign = value > 0 ? 1.0f : -1.0f;
    // FLT_MAX is 2^128 - 2^104, so the tipping point is 2^128 - 2^103, about 3.40282357e38.
    // 3.4028235e38 lies between the two and becomes FLT_MAX; 3.5e38 becomes infinity. The
    // comparison includes equality because a tie rounds to the even neighbour, which is the
    // infinite side.
    return std::fabs(value) >= tipping_point ? sign * std::numeric_limits<float>::infinity()
                                             : sign * FLT_MAX;
  }
  return static_cast<float>(value);
}

[[noreturn]] void raise_not_embedding(py::handle value) {
  throw py::type_error("expected a sequence of floats or packed little-endian float32 bytes, got " +
                       type_name_of(value));
}

std::vector<float> unpack_float32(std::string_view bytes) {
  // A stray tail is refused rather than dropped: 5 bytes fail instead of giving one float. An
  // empty buffer passes and gives an empty vector.
  if (bytes.size() % 4 != 0) {
    const std::string blanks(14, ' ');
    throw py::value_error("packed float32 buffer has " + std::to_string(bytes.size()) +
                          " bytes, which is not a multiple of 4 \u2014" + blanks +
                          "check the dtype (expected little-endian float32, e.g." + blanks +
                          "arr.astype(\"<f4\").tobytes())");
  }
  std::vector<float> out;
  out.reserve(bytes.size() / 4);
  for (size_t i = 0; i < bytes.size(); i += 4) {
    const auto byte = [&](size_t k) {
      // The step through uint8_t matters where char is signed: byte 0x80 would otherwise widen to
      // 0xFFFFFF80 and overwrite the higher bytes in the OR below.
      return static_cast<uint32_t>(static_cast<uint8_t>(bytes[i + k]));
    };
    // Assembling by shifts gives the same result on hosts of either byte order. Example: bytes 00
    // 00 80 3F make 0x3F800000, which is 1.0f.
    const uint32_t bits = byte(0) | byte(1) << 8 | byte(2) << 16 | byte(3) << 24;
    out.push_back(std::bit_cast<float>(bits));
  }
  return out;
}

// Items of a sequence through the float protocol; nullopt (the indicator cleared) when
// anything fails on the way.
std::optional<std::vector<float>> sequence_to_floats(py::handle value) {
  // Asks for indexing support, so sets and generators are refused although they can be iterated;
  // lists and tuples pass.
  if (!PySequence_Check(value.ptr())) return std::nullopt;
  PyObject* iterator = PyObject_GetIter(value.ptr());
  if (iterator == nullptr) {
    PyErr_Clear();
    return std::nullopt;
  }
  // Owns the iterator so that each return below releases it; the loop goes on using the raw
  // pointer.
  py::object owned_iterator = py::reinterpret_steal<py::object>(iterator);
  std::vector<float> out;
  // The hint serves only to reserve memory; the loop decides the real length. A negative hint
  // means a Python exception is pending, and it must be cleared, or the checks below would take it
  // for a failed item.
  const Py_ssize_t hint = PyObject_LengthHint(value.ptr(), 0);
  if (hint > 0) out.reserve(static_cast<size_t>(hint));
  if (hint < 0) PyErr_Clear();
  while (PyObject* item = PyIter_Next(iterator)) {
    // Accepts ints and objects with __float__ as well as floats. The item can be released before
    // the check because the double no longer depends on it.
    const double number = PyFloat_AsDouble(item);
    Py_DECREF(item);
    // A genuine -1.0 leaves the indicator clear and is kept. One bad item rejects the whole
    // sequence: [1.0, "x"] gives nullopt, and the caller's error then names the type list, not
    // str.
    if (number == -1.0 && PyErr_Occurred()) {
      PyErr_Clear();
      return std::nullopt;
    }
    out.push_back(narrow_to_float(number));
  }
  // PyIter_Next returns null both at the end and on failure; without this test a sequence that
  // raised halfway would pass as a shorter one.
  if (PyErr_Occurred()) {
    PyErr_Clear();
    return std::nullopt;
  }
  return out;
}

}  // namespace

// ---- argument matching and kinds ----

void match_args(std::string_view function, std::span<const Param> params, size_t positional,
                const py::args& args, const py::kwargs& kwargs, std::span<py::handle> out) {
  // Requires `out` to start with null handles and to have a slot for each parameter, since a
  // non-null slot is read as already given. The handles stored are borrowed from args and kwargs
  // and are valid no longer than those are.
  const size_t given = args.size();
  if (given > positional) {
    std::string message = call_prefix(function);
    if (params.empty()) {
      message += " takes no arguments (" + std::to_string(given) + " given)";
    } else if (positional == 0) {
      // Reached when all parameters are keyword-only, so the message does not claim that the
      // function takes no arguments at all.
      message += " takes no positional arguments (" + std::to_string(given) + " given)";
    } else {
      message += " takes at most " + std::to_string(positional) + " positional argument" +
                 (positional == 1 ? "" : "s") + " (" + std::to_string(given) + " given)";
    }
    throw py::type_error(message);
  }
  // Slot i belongs to params[i], so the parameters that may be passed by position must come first
  // in `params`.
  for (size_t i = 0; i < given; ++i)
    out[i] = args[i];
  for (auto [key, value] : kwargs) {
    const std::string name = utf8_of(key);
    // params.size() stands for "no such parameter" until the search finds a match.
    size_t index = params.size();
    for (size_t i = 0; i < params.size(); ++i) {
      if (params[i].name == name) index = i;
    }
    if (index == params.size()) {
      throw py::type_error(call_prefix(function) + " got an unexpected keyword argument '" + name +
                           "'");
    }
    // Catches an argument passed both by position and by keyword, which is why the positional ones
    // are stored first. An explicit None is a non-null handle and so counts as given.
    if (out[index]) {
      throw py::type_error(call_prefix(function) + " got multiple values for argument '" + name +
                           "'");
    }
    out[index] = value;
  }
  // Runs after both sources are stored, so a required argument may come from either. An optional
  // one left out stays a null handle, which the converters below must tell apart from None where
  // it matters.
  for (size_t i = 0; i < params.size(); ++i) {
    if (params[i].required && !out[i]) {
      throw py::type_error(call_prefix(function) + " missing required argument '" +
                           std::string(params[i].name) + "'");
    }
  }
}

void raise_arg_type(std::string_view function, std::string_view name, std::string_view expected,
                    py::handle value) {
  // A null handle means the argument was not given; type_name_of would dereference it, so the
  // message says "missing" instead.
  throw py::type_error(call_prefix(function) + " argument '" + std::string(name) + "' must be " +
                       std::string(expected) + ", not " +
                       (value ? type_name_of(value) : std::string("missing")));
}

std::string arg_str(std::string_view function, std::string_view name, py::handle value) {
  if (!value || !PyUnicode_Check(value.ptr())) raise_arg_type(function, name, "str", value);
  return utf8_of(value);
}

std::optional<std::string> arg_optional_str(std::string_view function, std::string_view name,
                                            py::handle value) {
  // An omitted argument and an explicit None give the same answer; an empty str does not, and
  // comes back as an empty string.
  if (!value || value.is_none()) return std::nullopt;
  if (!PyUnicode_Check(value.ptr())) raise_arg_type(function, name, "str or None", value);
  return utf8_of(value);
}

bool arg_bool(std::string_view function, std::string_view name, py::handle value) {
  // Truthiness is not enough: 1, 0 and None are refused. True is a singleton, so comparing
  // pointers settles the value.
  if (!value || !PyBool_Check(value.ptr())) raise_arg_type(function, name, "bool", value);
  return value.ptr() == Py_True;
}

double arg_float(std::string_view function, std::string_view name, py::handle value) {
  if (!value) raise_arg_type(function, name, "a real number", value);
  const double number = PyFloat_AsDouble(value.ptr());
  if (number == -1.0 && PyErr_Occurred()) {
    // Only a TypeError is reworded to name the argument. An int too large for a double, such as
    // 10**400, keeps its OverflowError.
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
    PyErr_Clear();
    raise_arg_type(function, name, "a real number", value);
  }
  // No range is applied: NaN and infinities are returned too, and a caller that cannot use them
  // has to check.
  return number;
}

namespace {

// The index protocol; null (the indicator cleared) when `value` offers none.
py::object index_of(py::handle value) {
  // An int or bool passes, and so does any object with __index__; a float does not, not even 3.0,
  // so nothing is rounded on the way to an integer. Exceptions other than TypeError raised by
  // __index__ go out unchanged.
  PyObject* index = PyNumber_Index(value.ptr());
  if (index == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
    PyErr_Clear();
    return {};
  }
  return py::reinterpret_steal<py::object>(index);
}

[[noreturn]] void raise_arg_overflow(std::string_view function, std::string_view name,
                                     std::string_view range) {
  raise_overflow(call_prefix(function) + " argument '" + std::string(name) + "' does not fit " +
                 std::string(range));
}

}  // namespace

int64_t arg_int64(std::string_view function, std::string_view name, py::handle value) {
  // An omitted argument takes the same path as a value without an index: both leave `index` null
  // and end in the type error below.
  py::object index = value ? index_of(value) : py::object();
  if (!index) raise_arg_type(function, name, "int", value);
  int overflow = 0;
  // Out of range, this returns -1 with `overflow` set and no exception pending. The indicator
  // check therefore finds real failures only, a genuine -1 passes both tests, and 2**63 is caught
  // by the overflow test.
  const long long number = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
  if (number == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (overflow != 0) raise_arg_overflow(function, name, "a signed 64-bit integer");
  return number;
}

int32_t arg_int32(std::string_view function, std::string_view name, py::handle value) {
  py::object index = value ? index_of(value) : py::object();
  if (!index) raise_arg_type(function, name, "int", value);
  int overflow = 0;
  const long long number = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
  if (number == -1 && PyErr_Occurred()) throw py::error_already_set();
  // `overflow` has to be tested as well as the bounds: 2**70 comes back as -1, which lies inside
  // the 32-bit range. 2**31 fits the long long and is caught by the upper bound.
  if (overflow != 0 || number < std::numeric_limits<int32_t>::min() ||
      number > std::numeric_limits<int32_t>::max()) {
    raise_arg_overflow(function, name, "a signed 32-bit integer");
  }
  return static_cast<int32_t>(number);
}

uint64_t arg_uint64(std::string_view function, std::string_view name, py::handle value) {
  py::object index = value ? index_of(value) : py::object();
  if (!index) raise_arg_type(function, name, "int", value);
  const unsigned long long number = PyLong_AsUnsignedLongLong(index.ptr());
  if (number == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    // Python raises OverflowError for negative ints as well as for those of 2**64 and more, so -1
    // is also reported as not fitting. 2**64 - 1 equals the error mark but leaves the indicator
    // clear, and is accepted.
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
    PyErr_Clear();
    raise_arg_overflow(function, name, "an unsigned 64-bit integer");
  }
  return number;
}

std::optional<int64_t> try_int64(py::handle value) {
  // Requires a non-null handle, unlike the arg_ functions. A value that is no integer or does not
  // fit gives nullopt, but an exception other than TypeError from __index__ still propagates out
  // of index_of.
  py::object index = index_of(value);
  if (!index) return std::nullopt;
  int overflow = 0;
  const long long number = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
  if (number == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    return std::nullopt;
  }
  if (overflow != 0) return std::nullopt;
  return number;
}

// ---- texts ----

std::string utf8_of(py::handle str) {
  Py_ssize_t size = 0;
  // The buffer belongs to the str object, hence the copy. The explicit size keeps embedded nulls.
  // A str with a lone surrogate has no UTF-8 form and raises here.
  const char* data = PyUnicode_AsUTF8AndSize(str.ptr(), &size);
  if (data == nullptr) throw py::error_already_set();
  return std::string(data, static_cast<size_t>(size));
}

py::str py_text(std::string_view text) {
  // A byte that is not valid UTF-8 becomes a lone surrogate (0xFF gives U+DCFF) instead of an
  // error, so odd text can still be shown. utf8_of refuses such a str, so that text does not make
  // the round trip.
  PyObject* str =
      PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogateescape");
  if (str == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(str);
}

py::object py_optional_text(const std::optional<std::string>& text) {
  if (!text) return py::none();
  return py_text(*text);
}

std::string type_name_of(py::handle value) {
  // Serves error messages, so a failure here is cleared and answered with "?" rather than
  // replacing the error being reported. Requires a non-null handle.
  PyObject* name =
      PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(value.ptr())), "__name__");
  if (name == nullptr) {
    PyErr_Clear();
    return "?";
  }
  py::object owned = py::reinterpret_steal<py::object>(name);
  // A metaclass can make __name__ something other than a str.
  if (!PyUnicode_Check(name)) return "?";
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(name, &size);
  if (data == nullptr) {
    PyErr_Clear();
    return "?";
  }
  return std::string(data, static_cast<size_t>(size));
}

// ---- instants ----

std::string coerce_timestamp(py::handle value) {
  // Null and None stand for the open end, stored as the kOpen text; render_timestamp turns that
  // text back into None.
  if (!value || value.is_none()) return std::string(kOpen);
  if (PyUnicode_Check(value.ptr())) {
    const std::string text = utf8_of(value);
    // A text must name a real instant, not only have the shape of one: a month 13
    // stored here would make every later read of the row fail.
    if (Result<Instant> parsed = parse_timestamp(text); !parsed) {
      raise_db_error(std::move(parsed.error()));
    }
    // The parse above is only a check; the text returned is the one canonicalize_timestamp makes.
    return unwrap(canonicalize_timestamp(text));
  }
  ensure_datetime_api();
  // Must come before the date test below: datetime is a subclass of date, so in the other order
  // each datetime would be refused as a mere day.
  if (PyDateTime_Check(value.ptr())) {
    // A tzinfo alone does not make a datetime aware: its utcoffset() may still answer None, and
    // Python counts that as naive.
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

std::optional<std::string> coerce_optional_timestamp(py::handle value) {
  // None means "not given" here, whereas coerce_timestamp reads it as the open end; the choice
  // between the two functions decides what None does.
  if (!value || value.is_none()) return std::nullopt;
  return coerce_timestamp(value);
}

std::optional<int32_t> parse_timestamp_field(std::string_view text, size_t start, size_t end) {
  // The range is half open, [start, end). An empty range or one past the end of the text gives
  // nullopt, so field.front() below has a character to read.
  if (start >= end || end > text.size()) return std::nullopt;
  std::string_view field = text.substr(start, end - start);
  // from_chars takes a leading '-' but not '+'; a '+' must be followed by digits only.
  if (field.front() == '+') {
    field.remove_prefix(1);
    if (field.empty() || field.front() == '-') return std::nullopt;
  }
  int32_t value = 0;
  const auto [ptr, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
  // The number must use up the whole field: "07" gives 7, while "1x" stops early and is refused,
  // as is a number too large for int32_t.
  if (ec != std::errc() || ptr != field.data() + field.size()) return std::nullopt;
  return value;
}

py::object render_timestamp(std::string_view text) {
  // Comes first so that the fixed offsets below stay inside the text. kOpen has to have this
  // length too, or the open end would be refused before it is compared.
  if (text.size() != kTimestampLength) {
    raise_invalid_timestamp(std::string(text), "stored timestamp is not canonical (wrong length)");
  }
  if (text == kOpen) return py::none();
  // Year, month, day, hour, minute, second and microsecond, in the order the datetime constructor
  // takes them; the gaps are the separators. In 2024-03-01T12:30:45.000250Z the last range holds
  // 000250, six digits that are already microseconds: 250.
  constexpr std::array<std::pair<size_t, size_t>, 7> kFields = {
      {{0, 4}, {5, 7}, {8, 10}, {11, 13}, {14, 16}, {17, 19}, {20, 26}}};
  std::array<int32_t, 7> parts{};
  for (size_t i = 0; i < kFields.size(); ++i) {
    const std::optional<int32_t> part =
        parse_timestamp_field(text, kFields[i].first, kFields[i].second);
    if (!part) raise_invalid_timestamp(std::string(text), "stored timestamp is not canonical");
    parts[i] = *part;
  }
  // The canonical range starts at year 0000, datetime at year 1; writes refuse such
  // instants, but a file written before they did can still hold one.
  if (parts[0] < 1) {
    raise_invalid_timestamp(std::string(text),
                            "stored timestamp lies before year 1, which datetime cannot hold");
  }
  ensure_datetime_api();
  // Called through the table because the PyDateTime_FromDateAndTime macro takes no timezone and
  // would give a naive datetime. The constructor also checks the ranges: a month 13 that parsed as
  // a number fails here with ValueError.
  PyObject* datetime = PyDateTimeAPI->DateTime_FromDateAndTime(
      parts[0], parts[1], parts[2], parts[3], parts[4], parts[5], parts[6], PyDateTime_TimeZone_UTC,
      PyDateTimeAPI->DateTimeType);
  if (datetime == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(datetime);
}

// ---- paths ----

std::string arg_fs_path(std::string_view function, std::string_view name, py::handle value) {
  const std::string expected = "str or os.PathLike";
  if (!value) raise_arg_type(function, name, expected, value);
  // Returns a str or bytes as it is and otherwise calls __fspath__. Exceptions that method raises
  // go out unchanged unless they are TypeErrors.
  PyObject* path_form = PyOS_FSPath(value.ptr());
  if (path_form == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
    PyErr_Clear();
    raise_arg_type(function, name, expected, value);
  }
  py::object text = py::reinterpret_steal<py::object>(path_form);
  // PyOS_FSPath lets bytes through, but bytes are not among the accepted types, so they are
  // refused here.
  if (!PyUnicode_Check(text.ptr())) raise_arg_type(function, name, expected, value);
  // Uses the filesystem encoding and its error handler. fs_text decodes with the same pair, so a
  // path keeps its bytes on the way out and back in.
  PyObject* encoded = PyUnicode_EncodeFSDefault(text.ptr());
  if (encoded == nullptr) throw py::error_already_set();
  py::object bytes = py::reinterpret_steal<py::object>(encoded);
  // Copied by size, not up to the first null, so that the check below can see a null inside the
  // path. The system would end a C string there, and "a\0b" would name the file "a".
  std::string out(PyBytes_AS_STRING(encoded), static_cast<size_t>(PyBytes_GET_SIZE(encoded)));
  if (out.find('\0') != std::string::npos) {
    throw py::value_error(call_prefix(function) + " argument '" + std::string(name) +
                          "' holds an embedded null byte");
  }
  return out;
}

py::str fs_text(std::string_view bytes) {
  PyObject* text =
      PyUnicode_DecodeFSDefaultAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()));
  if (text == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(text);
}

py::object to_pathlib_path(std::string_view bytes) {
  py::object path_class = py::module_::import("pathlib").attr("Path");
  // The attribute is looked up at each call, so a program that replaced pathlib.Path with
  // something else gets this error.
  if (!PyType_Check(path_class.ptr())) {
    throw py::type_error("pathlib.Path is not a type, but " + type_name_of(path_class));
  }
  return path_class(fs_text(bytes));
}

// ---- spans ----

py::object duration_to_timedelta(Duration duration) {
  constexpr uint64_t kSecondsPerDay = 86400;
  constexpr uint64_t kMaxTimedeltaDays = 999'999'999;
  const uint64_t days = duration.secs / kSecondsPerDay;
  // Tested before the narrowing below: up to 999,999,999 days fit an int, whereas a uint64_t count
  // of seconds can give far more.
  if (days > kMaxTimedeltaDays) {
    raise_overflow("a span of " + std::to_string(days) + " days does not fit a datetime.timedelta");
  }
  ensure_datetime_api();
  // Example: 90061 s and 2500 ns give 1 day, 3661 s and 2 microseconds. The division truncates, so
  // what is left below a microsecond is lost.
  PyObject* delta =
      PyDelta_FromDSU(static_cast<int>(days), static_cast<int>(duration.secs % kSecondsPerDay),
                      static_cast<int>(duration.nanos / 1000));
  if (delta == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(delta);
}

// Requires a value that is not negative, as a negative floor cannot be converted to uint64_t;
// coerce_positive_duration refuses those before it calls.
Duration duration_from_seconds(double seconds) {
  // 2^64 as a double; anything at or beyond it saturates.
  constexpr double kSecondsLimit = 18446744073709551616.0;
  // Written as a negated comparison so that NaN, for which every comparison is false, saturates
  // too instead of reaching the cast.
  if (!(seconds < kSecondsLimit))
    return Duration{std::numeric_limits<uint64_t>::max(), 999'999'999};
  const double whole = std::floor(seconds);
  auto secs = static_cast<uint64_t>(whole);
  auto nanos = static_cast<uint64_t>(std::llround((seconds - whole) * 1e9));
  // Rounding can reach a full second: for 1.9999999999 the fraction rounds to 1,000,000,000 ns,
  // and the carry makes it 2 s and 0 ns. 1.25 needs no carry and gives 1 s and 250,000,000 ns.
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
    // Widened to 64 bits for the multiplication below: 999,999,999 days are about 8.6e13 seconds,
    // which an int cannot hold.
    const int64_t days = PyDateTime_DELTA_GET_DAYS(value.ptr());
    const int64_t secs = PyDateTime_DELTA_GET_SECONDS(value.ptr());
    const int64_t micros = PyDateTime_DELTA_GET_MICROSECONDS(value.ptr());
    // days carries the sign; seconds and microseconds are never negative.
    if (days < 0 || (days == 0 && secs == 0 && micros == 0)) {
      // Example: timedelta(microseconds=-1) is held as day -1, 86399 s and 999,999 microseconds,
      // so the days alone show the sign, while zero needs all three parts.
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
  // The negated comparison refuses NaN along with zero and negative numbers; infinity needs the
  // second test. Finite values of 2^64 and more pass and are saturated by duration_from_seconds.
  if (!(seconds > 0) || !std::isfinite(seconds)) {
    throw py::value_error("expected a positive, finite duration, got " +
                          format_float_shortest(seconds) + " seconds");
  }
  return duration_from_seconds(seconds);
}

// ---- embeddings ----

std::vector<float> coerce_embedding(py::handle value) {
  // A str is a sequence too: without this check an empty one would come out as an empty embedding.
  if (PyUnicode_Check(value.ptr())) {
    throw py::type_error(
        "expected a sequence of floats or packed little-endian float32 bytes, got str");
  }
  // Must come before the sequence path, since bytes iterate as ints: four packed bytes would
  // become four numbers from 0 to 255 instead of one float.
  if (PyBytes_Check(value.ptr())) {
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(value.ptr(), &data, &size) != 0) throw py::error_already_set();
    return unpack_float32(std::string_view(data, static_cast<size_t>(size)));
  }
  std::optional<std::vector<float>> floats = sequence_to_floats(value);
  if (!floats) raise_not_embedding(value);
  return std::move(*floats);
}

// ---- names ----

std::string validate_branch_arg(std::string name) {
  // The parse is made for its refusal alone: the parsed value is dropped and the name goes back as
  // it was given.
  unwrap(BranchId::parse(name));
  return name;
}

// ---- result tuples ----

py::tuple edge_belief_to_tuple(const EdgeBelief& edge) {
  // Python code sees the fields by position, so their order is part of the interface. An open end
  // of the interval appears as None, and a stored instant that is not canonical raises from
  // render_timestamp.
  return py::make_tuple(py_text(edge.source), py_text(edge.target), py_text(edge.edge_type),
                        render_timestamp(edge.valid_from), render_timestamp(edge.valid_to),
                        py_text(edge.branch));
}

// ---- module functions ----

const char* const kCoerceTimestampDoc =
    "_coerce_timestamp(value=None)\n--\n\n"
    "The inbound half of the instant conversion: the canonical text the store would keep for "
    "`value`, which is a canonical timestamp string, an aware datetime, or None for the open "
    "end. Exists so that the conversion can be tested on its own.";

const char* const kRenderTimestampDoc =
    "_render_timestamp(canonical)\n--\n\n"
    "The outbound half of the instant conversion: the aware UTC datetime a stored canonical "
    "text stands for, or None for the open end. Exists so that the conversion can be tested on "
    "its own.";

const char* const kCoerceEmbeddingDoc =
    "_coerce_embedding(obj)\n--\n\n"
    "The embedding conversion: packed little-endian float32 bytes, or any sequence of numbers, "
    "as the list of float32 values the store would keep (each widened back to a float). Exists "
    "so that the conversion can be tested on its own.";

py::object coerce_timestamp_function(const py::args& args, const py::kwargs& kwargs) {
  // `value` is not marked required, so a call without arguments passes a null handle on and gets
  // the text of the open end, as None does.
  static constexpr std::array<Param, 1> kParams = {{{"value"}}};
  const auto [value] = match_args("_coerce_timestamp", kParams, 1, args, kwargs);
  return py_text(coerce_timestamp(value));
}

py::object render_timestamp_function(const py::args& args, const py::kwargs& kwargs) {
  static constexpr std::array<Param, 1> kParams = {{{"canonical", true}}};
  const auto [canonical] = match_args("_render_timestamp", kParams, 1, args, kwargs);
  // arg_str refuses None, so the open end has to be passed as its stored text.
  return render_timestamp(arg_str("_render_timestamp", "canonical", canonical));
}

py::object coerce_embedding_function(const py::args& args, const py::kwargs& kwargs) {
  static constexpr std::array<Param, 1> kParams = {{{"obj", true}}};
  const auto [obj] = match_args("_coerce_embedding", kParams, 1, args, kwargs);
  // Values come back as narrowed to float32, not as passed: 0.1 returns as 0.10000000149011612.
  const std::vector<float> values = coerce_embedding(obj);
  py::list out(values.size());
  for (size_t i = 0; i < values.size(); ++i)
    out[i] = py::float_(static_cast<double>(values[i]));
  return out;
}

}  // namespace korvane::python
