// Instants between Python and the core. Inside the system an instant is its canonical
// text ("YYYY-MM-DDTHH:MM:SS.ffffffZ", OPEN for the open end); Python sees an aware UTC
// datetime, or None for the open end.
//
// Invariants:
//  (1) Inbound, None (or an argument not given) is OPEN; a str must be a real instant,
//      not only have the shape of one, and comes back canonical; an aware datetime is
//      its UTC instant. A naive datetime or a date is never taken as an instant.
//  (2) Outbound, OPEN is None and every other stored text becomes an aware UTC datetime.
//  (3) A refused instant is raised through the error mapping as InvalidTimestampError
//      (a core error, so it carries `written` = None and the variant's attributes); a
//      value of no instant kind at all is a TypeError.
// Threading: call with the interpreter lock held; nothing is kept between calls.
// Failure: raises; see each function.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::python {

namespace py = pybind11;

// None or not given: OPEN. A str: canonicalised and checked as a date. An aware
// datetime: its UTC instant. A date or naive datetime: InvalidTimestampError. Anything
// else: TypeError.
std::string coerce_timestamp(py::handle value);
// An aware UTC datetime, or None for OPEN. InvalidTimestampError for a stored text of
// the wrong length, with an unreadable field or before year 1; the datetime
// constructor's own ValueError for another field out of its range.
py::object render_timestamp(std::string_view text);

}  // namespace korvane::python
