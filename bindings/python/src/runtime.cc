// The bridge between Python threads and the blocking core (runtime.h).
#include "runtime.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>

#include "errors.h"
#include "fork_guard.h"
#include "util/format.h"
#include "util/no_destructor.h"

namespace korvane::python {
namespace {

struct ExitGate {
  std::mutex mutex;
  std::condition_variable all_returned;  // signalled when `returning` drops to 0
  bool installed = false;                // GUARDED_BY(mutex)
  bool closed = false;                   // GUARDED_BY(mutex): the interpreter is exiting
  std::thread::id finalizer;             // GUARDED_BY(mutex): the thread that closed it
  uint64_t returning = 0;                // GUARDED_BY(mutex): passed, lock not yet given back
};

// Never destroyed: parked threads may hold it past the end of main().
NoDestructor<ExitGate>& exit_gate_storage() {
  static NoDestructor<ExitGate> gate;
  return gate;
}

ExitGate& exit_gate() {
  return *exit_gate_storage().get();
}

// In a fork child only the forking thread exists: a count of threads on their way back
// (they were waiting for the interpreter lock the forking thread held) or a mutex one of
// them held would make the child's exit hook wait forever. The gate starts afresh; the
// old one is abandoned, not destroyed (its mutex may be locked).
void renew_exit_gate_in_child() {
  ::new (static_cast<void*>(exit_gate_storage().get())) ExitGate();
  exit_gate().installed = true;
}

[[noreturn]] void park_forever() {
  for (;;)
    std::this_thread::sleep_for(std::chrono::hours(24));
}

// The atexit hook: closes the gate, then gives the lock up until every thread that
// passed before has taken it (those return to Python as usual).
void close_exit_gate() {
  ExitGate& gate = exit_gate();
  {
    std::lock_guard lock(gate.mutex);
    gate.closed = true;
    gate.finalizer = std::this_thread::get_id();
  }
  Py_BEGIN_ALLOW_THREADS;
  {
    std::unique_lock lock(gate.mutex);
    gate.all_returned.wait(lock, [&] { return gate.returning == 0; });
  }
  Py_END_ALLOW_THREADS;
}

}  // namespace

void install_exit_gate() {
  {
    std::lock_guard lock(exit_gate().mutex);
    if (exit_gate().installed) return;
  }
  py::module_::import("atexit").attr("register")(py::cpp_function(&close_exit_gate));
  if (const int rc = pthread_atfork(nullptr, nullptr, &renew_exit_gate_in_child); rc != 0) {
    throw std::runtime_error("pthread_atfork failed with " + std::to_string(rc));
  }
  std::lock_guard lock(exit_gate().mutex);
  exit_gate().installed = true;
}

void enter_gil_gate() {
  ExitGate& gate = exit_gate();
  {
    std::lock_guard lock(gate.mutex);
    // The finalising thread is never ended by CPython; a call it makes during exit
    // (a finaliser closing a handle) goes on as usual.
    if (!gate.closed || gate.finalizer == std::this_thread::get_id()) {
      ++gate.returning;
      return;
    }
  }
  park_forever();
}

void leave_gil_gate() {
  ExitGate& gate = exit_gate();
  std::lock_guard lock(gate.mutex);
  if (--gate.returning == 0) gate.all_returned.notify_all();
}

void restore_gil(PyThreadState* saved) {
  enter_gil_gate();
  PyEval_RestoreThread(saved);
  leave_gil_gate();
}

void raise_fork_error() {
  // Type and message only: the instance is made when Python normalises the error, and
  // no attribute (`written` included) is set on it.
  const std::string message(kForkMessage);
  PyErr_SetString(exception_class(ExceptionClass::KorvaneError).ptr(), message.c_str());
  throw py::error_already_set();
}

void CallFailure::raise() && {
  std::visit(
      [](auto&& failure) {
        using F = std::decay_t<decltype(failure)>;
        if constexpr (std::is_same_v<F, Forked>) {
          raise_fork_error();
        } else if constexpr (std::is_same_v<F, Closed>) {
          std::move(closed_error()).raise();
        } else if constexpr (std::is_same_v<F, TimedOut>) {
          std::move(close_timeout_error(failure.in_flight, failure.waited)).raise();
        } else if constexpr (std::is_same_v<F, DbError>) {
          raise_db_error(std::move(failure));
        } else {
          std::move(failure).raise();
        }
      },
      std::move(state_));
  // Every alternative raises; this line is never reached.
  throw std::logic_error("CallFailure::raise returned");
}

const char* const kBlockForTestingDoc =
    "Sleep for `seconds` with the interpreter lock released, the way every Database call "
    "waits for the core. Exists so that a test can show that other Python threads run "
    "meanwhile. In a fork child it raises the fork error instead.";

py::object block_for_testing_function(const py::args& args, const py::kwargs& kwargs) {
  const auto a = bind<kBlockForTesting>(args, kwargs);
  const double seconds = a.real("seconds");
  // A sleep has no meaning below zero, and a non-finite one cannot be timed.
  if (!(seconds >= 0) || !std::isfinite(seconds)) {
    throw py::value_error(
        "_block_for_testing() argument 'seconds' must be a finite, "
        "non-negative number, got " +
        format_float_shortest(seconds));
  }
  if (is_forked()) raise_fork_error();
  // Beyond about 31 years the conversion to the sleep's nanoseconds would overflow.
  constexpr double kLongestSleep = 1e9;
  without_gil([seconds = std::min(seconds, kLongestSleep)] {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    return 0;
  });
  return py::none();
}

}  // namespace korvane::python
