// The bridge between Python threads and the blocking core: how a call gives up the
// interpreter lock while the core works and takes it back, the refusals that come
// back instead of a value (fork child, closed handle, a mapped core error, a close
// that timed out), and the test hook _block_for_testing.
//
// There is no event loop: the core's operations block the calling thread (the write
// actor and the snapshot cadence are threads of the core handle), so "driving a call
// to completion" is releasing the interpreter lock, calling the core, and re-taking
// the lock. Nothing here is built at import and nothing starts a thread.
//
// Interpreter exit. CPython ends a daemon thread that takes the interpreter lock once
// finalisation has begun by unwinding it (pthread_exit). Unwinding a thread that is
// returning from the core is fatal either way: through a destructor it calls
// std::terminate, and through pybind11's dispatcher it drops Python references without
// the lock while the main thread collects garbage (a crash seen here). So no thread of
// ours ever waits for the lock once finalisation may begin: the exit gate, closed by an
// atexit hook (atexit hooks run before finalisation starts), makes a thread that would
// re-take the lock afterwards park for good instead; the hook first lets every thread
// already on its way back take the lock. The finalising thread itself passes (CPython
// never ends it), so a handle closed by a late exit hook still closes. The process is
// exiting; a parked daemon thread is what CPython itself does from 3.14 on. A thread
// parks only after its guarded call let go of the handle lock, so a parked thread
// never keeps a handle from closing.
//
// Invariants:
//  (1) The lock is released with PyEval_SaveThread and re-taken with
//      PyEval_RestoreThread in ordinary control flow, never inside a destructor, and
//      only through the exit gate (enter_gil_gate / leave_gil_gate).
//  (2) While the lock is released nothing touches a Python object. Python work that
//      cannot wait for the lock to come back (a bulk call's progress callable) takes it
//      briefly through the exit gate too (with_gil_briefly).
//  (3) A fork child marked by the fork guard (fork_guard.h) never reaches the core:
//      every entry that could tests the fork flag first and raises the fork error.
// Threading: without_gil requires the interpreter lock on entry and holds it on exit;
// CallFailure::raise requires it.
#pragma once

#include <pybind11/pybind11.h>

#include <cxxabi.h>
#include <cstdint>
#include <expected>
#include <string_view>
#include <utility>
#include <variant>

#include "convert/arguments.h"
#include "error_mapping.h"
#include "util/duration.h"

namespace korvane::python {

namespace py = pybind11;

// 342 bytes of UTF-8; the dash after "fork" is U+2014.
inline constexpr std::string_view kForkMessage =
    "this process is a fork() child, and the Korvane runtime did not survive the fork \u2014 its "
    "worker threads exist only in the parent, so this call would hang rather than fail. Use the "
    "'spawn' start method (multiprocessing.set_start_method('spawn'), already the default on "
    "Windows and macOS), or open the database after forking rather than before.";

// Raises KorvaneError with the fork message. Unlike every mapped exception it carries
// no `written`. Requires: the interpreter lock.
[[noreturn]] void raise_fork_error();

// Why a guarded call produced no value. Every refusal, a core error included, is built
// into its exception only when raised, with the interpreter lock held again: a thread
// never waits for the interpreter lock while it holds a handle's lock, so a thread
// parked at exit (above) can never leave a handle locked. A PendingError alternative
// carries an exception some caller had to build earlier.
class CallFailure {
 public:
  struct Forked {};
  struct Closed {};
  struct TimedOut {
    uint64_t in_flight;
    Duration waited;
  };

  CallFailure(Forked) : state_(Forked{}) {}
  CallFailure(Closed) : state_(Closed{}) {}
  CallFailure(TimedOut timed_out) : state_(timed_out) {}
  CallFailure(DbError error) : state_(std::move(error)) {}
  CallFailure(PendingError built) : state_(std::move(built)) {}

  // Requires: the interpreter lock.
  [[noreturn]] void raise() &&;

 private:
  std::variant<Forked, Closed, TimedOut, DbError, PendingError> state_;
};

template <class T>
using CallResult = std::expected<T, CallFailure>;

// The value, or the failure raised. Requires: the interpreter lock.
template <class T>
T unwrap_call(CallResult<T> result) {
  if (!result) std::move(result.error()).raise();
  return std::move(*result);
}
inline void unwrap_call(CallResult<void> result) {
  if (!result) std::move(result.error()).raise();
}

// Installs the atexit hook that closes the exit gate. Once per process.
// Requires: the interpreter lock.
void install_exit_gate();

// Passes the exit gate before taking the interpreter lock, or parks this thread for
// good when the interpreter is exiting (never returns then). Every pass is followed by
// exactly one leave_gil_gate once the lock has been taken (and possibly given back).
void enter_gil_gate();
void leave_gil_gate();

// Re-takes the interpreter lock released by PyEval_SaveThread (invariant (1)).
void restore_gil(PyThreadState* saved);

// Runs `build` (which takes the interpreter lock itself, as the builders of error_mapping.h
// do) from a thread that does not hold the lock, through the exit gate. At exit the
// thread may park here for good, keeping whatever locks it holds: a caller holding a
// handle's lock leaves that handle unclosable by the exiting thread.
template <class Build>
auto with_gil_briefly(Build&& build) -> decltype(build()) {
  enter_gil_gate();
  struct Leave {
    ~Leave() { leave_gil_gate(); }  // no Python here: safe in a destructor
  } leave;
  return build();
}

// Runs `body` with the interpreter lock released and returns what it returns, with
// the lock held again (invariant (1)). An exception from `body` propagates once the
// lock is back. Requires: the interpreter lock; `body` touches no Python object.
template <class Body>
auto without_gil(Body&& body) -> decltype(body()) {
  PyThreadState* saved = PyEval_SaveThread();
  try {
    auto out = body();
    restore_gil(saved);
    return out;
  } catch (abi::__forced_unwind&) {
    throw;  // never expected (the gate), but must not be swallowed
  } catch (...) {
    restore_gil(saved);
    throw;
  }
}

// _block_for_testing(seconds): sleeps with the interpreter lock released.
inline constexpr auto kBlockForTesting = signature("_block_for_testing", param("seconds"));
py::object block_for_testing_function(const py::args& args, const py::kwargs& kwargs);
extern const char* const kBlockForTestingDoc;

}  // namespace korvane::python
