// The open arguments and their checks (open_options.h).
#include "open_options.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include "convert/arguments.h"
#include "convert/durations.h"
#include "convert/paths.h"
#include "convert/texts.h"
#include "fake_clock.h"
#include "util/format.h"
#include "util/quote.h"

namespace korvane::python {
namespace {

// A str in quoted form; a lone surrogate shows as U+FFFD rather than failing the
// refusal that quotes it.
std::string quoted_str(py::handle str) {
  // A strict encode would raise UnicodeEncodeError here and hide the ValueError being built;
  // surrogatepass lets a lone surrogate through as bytes for quote_text to deal with.
  PyObject* bytes = PyUnicode_AsEncodedString(str.ptr(), "utf-8", "surrogatepass");
  if (bytes == nullptr) throw py::error_already_set();
  // Takes over the new reference, so the bytes object is released even if quote_text throws, and
  // stays alive while the view below points into its buffer.
  py::object owned = py::reinterpret_steal<py::object>(bytes);
  return quote_text(
      std::string_view(PyBytes_AS_STRING(bytes), static_cast<size_t>(PyBytes_GET_SIZE(bytes))));
}

// A null handle means the argument was not given; this folds that case together with None. The
// cadence's entries cannot use it, because there the two mean different things.
bool given_and_not_none(py::handle value) {
  return value && !value.is_none();
}

// The cadence arguments after the binding layer's conversions.
struct CadenceArguments {
  // Signed, so that a negative count survives conversion and the later range check can quote it.
  std::optional<int64_t> entries;  // none: no cadence
  double poll_seconds = 5.0;
};

// Converts types only and leaves ranges to validate_snapshot_cadence, so a caller can run further
// conversions in between. Entries have three cases: not given takes the default count, None leaves
// the optional empty, and anything else must convert to an integer. An explicit None for the poll
// goes to arg_float and does not select 5.0.
CadenceArguments convert_cadence(const Argument& entries, const Argument& poll) {
  CadenceArguments out;
  if (!entries.value) {
    out.entries = static_cast<int64_t>(kDefaultSnapshotEveryEntries);
  } else if (!entries.value.is_none()) {
    out.entries = arg_int64(entries);
  }
  if (poll.value) out.poll_seconds = arg_float(poll);
  return out;
}

// Without entries the poll interval is dropped unchecked: entries None with a poll of -1.0 still
// gives kOff.
SnapshotCadence validate_snapshot_cadence(const CadenceArguments& cadence) {
  if (!cadence.entries) return SnapshotCadence{.mode = SnapshotCadence::Mode::kOff};
  if (*cadence.entries <= 0) {
    throw py::value_error("snapshot_every_entries must be positive, got " +
                          std::to_string(*cadence.entries) +
                          ". Pass None to run without a snapshot cadence.");
  }
  const double poll = cadence.poll_seconds;
  // Written as a negated comparison so that NaN, for which every ordering test is false, is
  // refused too. Infinity passes the first half and is caught by the second. Both must be gone
  // before the conversion to a duration.
  if (!(poll > 0) || !std::isfinite(poll)) {
    throw py::value_error("snapshot_poll_seconds must be a positive, finite number, got " +
                          format_float_shortest(poll));
  }
  return SnapshotCadence{.mode = SnapshotCadence::Mode::kEvery,
                         .entries = static_cast<uint64_t>(*cadence.entries),
                         .poll = duration_from_seconds(poll)};
}

// SQLite keeps the threshold in a signed int: a larger count reads as negative, which
// silently switches automatic checkpoints off.
constexpr int64_t kMaxAutocheckpointPages = std::numeric_limits<int32_t>::max();

// Tells the accepted forms apart in turn: absent or None, then text, then an integer; the range
// checks run only on an integer. Absent and None both give the default-constructed setting.
WalAutocheckpoint validate_wal_autocheckpoint(py::handle value) {
  if (!given_and_not_none(value)) return {};
  if (PyUnicode_Check(value.ptr())) {
    if (utf8_of(value) == "disabled")
      return WalAutocheckpoint{.mode = WalAutocheckpoint::Mode::kDisabled};
    throw py::value_error(
        "wal_autocheckpoint accepts None, \"disabled\", or a positive number of pages; got " +
        quoted_str(value));
  }
  const std::optional<int64_t> pages = try_int64(value);
  if (!pages) {
    throw py::type_error(
        "wal_autocheckpoint accepts None, \"disabled\", or a positive number of pages");
  }
  if (*pages < 1) {
    throw py::value_error(
        "wal_autocheckpoint must be positive, got " + std::to_string(*pages) +
        ". Pass \"disabled\" to turn automatic checkpointing off \u2014 and then call "
        "checkpoint() yourself, or the WAL grows without bound.");
  }
  // The two upper limits differ only in their message. 4294967296 stops here, 3000000000 passes
  // here and stops at the next test, and 2147483647 passes both.
  if (*pages > static_cast<int64_t>(std::numeric_limits<uint32_t>::max())) {
    throw py::value_error("wal_autocheckpoint must fit in 32 bits, got " + std::to_string(*pages));
  }
  if (*pages > kMaxAutocheckpointPages) {
    throw py::value_error("wal_autocheckpoint must be at most 2147483647 pages, got " +
                          std::to_string(*pages) +
                          ": SQLite reads a larger threshold as negative and would silently "
                          "stop checkpointing.");
  }
  // The cast loses nothing, since pages is between 1 and 2147483647 by now.
  return WalAutocheckpoint{.mode = WalAutocheckpoint::Mode::kPages,
                           .pages = static_cast<uint32_t>(*pages)};
}

FutureStamps validate_future_stamps(py::handle value) {
  if (!given_and_not_none(value)) return {};
  if (PyUnicode_Check(value.ptr())) {
    if (utf8_of(value) == "allow") return FutureStamps{.mode = FutureStamps::Mode::kAllow};
    throw py::value_error("future_stamps accepts None, \"allow\", or a tolerance in seconds; got " +
                          quoted_str(value));
  }
  // Accepts whatever Python can turn into a float, integers included. The result -1.0 is both the
  // error marker and a possible input, so the error indicator decides: a genuine -1.0 falls
  // through to the range check.
  const double seconds = PyFloat_AsDouble(value.ptr());
  if (seconds == -1.0 && PyErr_Occurred()) {
    // Only a TypeError is reworded. Other errors reach the caller unchanged, such as the
    // OverflowError for an integer too large for a double.
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
    PyErr_Clear();
    throw py::type_error("future_stamps accepts None, \"allow\", or a tolerance in seconds");
  }
  if (!std::isfinite(seconds) || seconds < 0) {
    throw py::value_error(
        "future_stamps tolerance must be a finite, non-negative number of "
        "seconds, got " +
        format_float_shortest(seconds) + ". Pass \"allow\" to waive the bound entirely.");
  }
  // -0.0 passes the test above and is the zero tolerance.
  return FutureStamps{.mode = FutureStamps::Mode::kTolerance,
                      .tolerance = duration_from_seconds(seconds == 0 ? 0.0 : seconds)};
}

// The store's file. An empty path is a malformed argument here; the core refuses it
// too (the engine would open a private temporary database per connection), and it
// refuses a directory, which only the file system can tell.
std::string store_path(const Argument& argument) {
  std::string path = arg_fs_path(argument);
  if (path.empty())
    throw py::value_error(argument_label(argument) + " is empty; name the store's file");
  return path;
}

}  // namespace

OpenRequest parse_open_arguments(const py::args& args, const py::kwargs& kwargs) {
  const auto a = bind<kOpen>(args, kwargs);
  OpenRequest out;
  // An empty path is refused before the later arguments are converted, so it wins over a wrongly
  // typed option.
  out.path = store_path(a.arg("path"));
  // Converted here but checked only after the sizes below. With snapshot_every_entries=0 and a
  // writer_cache_size of the wrong type, the caller hears about the cache size.
  const CadenceArguments cadence =
      convert_cadence(a.arg("snapshot_every_entries"), a.arg("snapshot_poll_seconds"));
  out.tuning.writer_cache_size = a.optional("writer_cache_size", arg_int32);
  out.tuning.reader_cache_size = a.optional("reader_cache_size", arg_int32);
  out.tuning.max_blob_bytes = a.optional("max_blob_bytes", arg_uint64);

  out.tuning.snapshot_cadence = validate_snapshot_cadence(cadence);
  out.tuning.wal_autocheckpoint = validate_wal_autocheckpoint(a.get("wal_autocheckpoint"));
  out.tuning.future_stamps = validate_future_stamps(a.get("future_stamps"));
  return out;
}

OpenRequest parse_open_with_clock_arguments(const py::args& args, const py::kwargs& kwargs) {
  const auto a = bind<kOpenWithClock>(args, kwargs);
  OpenRequest out;
  out.path = store_path(a.arg("path"));
  // The request holds the clock through a shared_ptr, so it does not depend on the Python object
  // staying alive.
  out.clock = a.instance<PyFakeClock>("clock", "korvane._FakeClock").clock;
  // Conversion and check can be nested here because no other argument is converted after the
  // cadence. The remaining tuning fields keep their defaults.
  out.tuning.snapshot_cadence = validate_snapshot_cadence(
      convert_cadence(a.arg("snapshot_every_entries"), a.arg("snapshot_poll_seconds")));
  return out;
}

std::optional<Duration> parse_close_timeout(const Argument& timeout) {
  if (!given_and_not_none(timeout.value)) return std::nullopt;
  const double seconds = arg_float(timeout);
  // Zero is allowed and yields a zero duration, which differs from the empty optional that stands
  // for no timeout. NaN and infinity fail the finite test.
  if (!std::isfinite(seconds) || seconds < 0) {
    throw py::value_error("timeout must be a non-negative number of seconds, got " +
                          format_float_shortest(seconds));
  }
  // Negative zero is not below zero, so it gets this far; the comparison with 0 replaces it by
  // plain 0.0.
  return duration_from_seconds(seconds == 0 ? 0.0 : seconds);
}

}  // namespace korvane::python
