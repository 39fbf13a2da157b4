// The spacing of signal looks and the Ctrl-C of a read (signal_watch.h).
#include "signal_watch.h"

#include <algorithm>
#include <utility>

#include "error_mapping.h"
#include "runtime.h"

namespace korvane::python {

void SignalPacing::looked(Clock::time_point asked, Clock::duration waited) {
  // The spacing counts from the moment the lock came back. A wait of 5 ms gives 250 ms, so the
  // next look is due 255 ms after `asked`; a wait of 1 ms gives 50 and is raised to 100, one of 30
  // ms gives 1500 and is cut to 1000.
  next_ = asked + waited +
          std::clamp<Clock::duration>(waited * kSignalWaitShare, kSignalCheckSpacing,
                                      kSignalCheckSpacingMax);
}

py::object fetch_exception() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* trace = nullptr;
  // The fetch hands over owned references: type and trace are dropped below, while the reference
  // to value passes to the returned object.
  PyErr_Fetch(&type, &value, &trace);
  PyErr_NormalizeException(&type, &value, &trace);
  if (value != nullptr && trace != nullptr) PyException_SetTraceback(value, trace);
  Py_XDECREF(type);
  Py_XDECREF(trace);
  return py::reinterpret_steal<py::object>(value);
}

bool on_main_thread() {
  const py::object threading = py::module_::import("threading");
  return threading.attr("main_thread")().attr("ident").cast<unsigned long>() ==
         PyThread_get_thread_ident();
}

struct SignalWatch::State {
  SignalPacing pacing;
  py::object error;      // what a handler raised; empty: nothing (invariant 3)
  bool stopped = false;  // error was set: read without the lock
};

namespace {

// Runs on the calling thread, the interpreter lock released.
bool look_for_signals(SignalWatch::State& state) {
  // Once stopped, no later call takes the lock or runs handlers, so the first exception stays in
  // the slot.
  if (state.stopped) return false;
  const SignalPacing::Clock::time_point asked = SignalPacing::Clock::now();
  if (!state.pacing.due(asked)) return true;
  with_gil_briefly([&] {
    const PyGILState_STATE gil = PyGILState_Ensure();
    // Recorded before the handlers run, so that their own running time does not count as waiting
    // for the lock.
    state.pacing.looked(asked, SignalPacing::Clock::now() - asked);
    if (PyErr_CheckSignals() != 0) {
      state.error = fetch_exception();
      state.stopped = true;
    }
    PyGILState_Release(gil);
  });
  return !state.stopped;
}

}  // namespace

SignalWatch::SignalWatch() {
  if (!on_main_thread()) return;  // invariant (2)
  state_ = std::make_unique<State>();
  keep_going_ = [state = state_.get()] { return look_for_signals(*state); };
}

// Defined here because State is an incomplete type in the header.
SignalWatch::~SignalWatch() = default;

void SignalWatch::raise_if_interrupted() {
  if (state_ && state_->error) raise_exception(std::exchange(state_->error, py::object()));
}

}  // namespace korvane::python
