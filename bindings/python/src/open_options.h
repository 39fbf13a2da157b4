// The arguments of Database.open and Database._open_with_clock, turned into the core's
// open settings (Tuning) with the system's own refusal texts.
//
// Order: the binding layer's conversions run first, in parameter order (path, the
// cadence's entries and poll, the cache sizes, the blob cap); then the cadence, the
// WAL setting and the future-stamp tolerance are checked, in that order; so a call with
// several bad options reports the first of them. Nothing here opens anything, and every
// check comes before the fork check of the open itself.
// Threading: requires the interpreter lock.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <optional>
#include <string>

#include "convert/arguments.h"
#include "database.h"
#include "util/clock.h"

namespace korvane::python {

namespace py = pybind11;

struct OpenRequest {
  std::string path;  // file system bytes
  Tuning tuning;
  std::shared_ptr<FakeClock> clock;  // _open_with_clock only
};

inline constexpr auto kOpen = signature(
    "open", param("path"), keyword_only("snapshot_every_entries", "..."),
    keyword_only("snapshot_poll_seconds", "5.0"), keyword_only("wal_autocheckpoint", "None"),
    keyword_only("writer_cache_size", "None"), keyword_only("reader_cache_size", "None"),
    keyword_only("future_stamps", "None"), keyword_only("max_blob_bytes", "None"));

inline constexpr auto kOpenWithClock = signature("_open_with_clock", param("path"), param("clock"),
                                                 keyword_only("snapshot_every_entries", "..."),
                                                 keyword_only("snapshot_poll_seconds", "5.0"));

// The arguments of Database.open (kOpen) and of Database._open_with_clock
// (kOpenWithClock), bound and checked.
OpenRequest parse_open_arguments(const py::args& args, const py::kwargs& kwargs);
OpenRequest parse_open_with_clock_arguments(const py::args& args, const py::kwargs& kwargs);

// close()'s timeout: None or not given is no timeout; otherwise a finite, non-negative
// number of seconds (ValueError "timeout must be a non-negative number of seconds, got
// {}").
std::optional<Duration> parse_close_timeout(const Argument& timeout);

}  // namespace korvane::python
