// _FakeClock: the settable test clock, reachable from Python so that a test can open
// a Database whose stamps it predicts (Database._open_with_clock).
//
// Invariant: an instance holds one shared FakeClock for its whole life; the Database
// opened with it holds the same one, so stamps the store takes move what peek() shows
// and advance() moves the store's next stamps. The clock never moves back.
// Threading: the clock's state is under its own mutex; Python members run with the
// interpreter lock held and never release it.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>

#include "util/clock.h"

namespace korvane::python {

namespace py = pybind11;

struct PyFakeClock {
  std::shared_ptr<FakeClock> clock;
};

// Adds the class _FakeClock.
void add_fake_clock_class(py::module_& module);

}  // namespace korvane::python
