// The hooks of a chunked bulk call and the CancelToken class (bulk_hooks.h).
#include "bulk_hooks.h"

#include <chrono>
#include <string>
#include <utility>

#include "error_mapping.h"
#include "registry.h"
#include "runtime.h"
#include "signal_watch.h"

namespace korvane::python {

struct BulkCall::Progress {
  py::object callable;  // empty: no progress argument, the closure only checks signals
  py::object error;     // the latest exception the callable or a signal raised; none: empty
  std::shared_ptr<CancelFlag> flag;
  bool checks_signals = false;  // the call runs on the main thread (invariant 5)
  SignalPacing pacing;          // without a callable: when to look next
};

namespace {

// ---- CancelToken ----

constexpr auto kCancelToken = signature("CancelToken");
constexpr std::string_view kCancelTokenDoc =
    "A flag another thread can raise to stop a running bulk write (0.13.8, W7.6).\n\n"
    "A flag that stops chunked bulk calls between two chunks.\n\n"
    "Hand it to bulk_import, bulk_import_deferred, write_concepts, write_analytics_annotations, "
    "upsert_embeddings or bulk_embeddings as `cancel=`; "
    "calling cancel() from any thread (a signal handler or a timer included) makes each call "
    "given the token stop before its next chunk with BulkCancelledError, whose `written` "
    "counts the rows already committed (they stay). A token never un-cancels: a cancelled "
    "token given to a later call stops it before its first chunk.";

constexpr auto kCancel = method_signature("cancel");

PyCancelToken make_cancel_token(const py::args& args, const py::kwargs& kwargs) {
  bind<kCancelToken>(args, kwargs);
  return PyCancelToken{std::make_shared<CancelFlag>()};
}

void build_cancel_token(py::module_ scope) {
  py::class_<PyCancelToken> cls(scope, "CancelToken", kCancelToken.doc(kCancelTokenDoc).c_str(),
                                py::is_final());
  def_constructor(cls, kCancelToken, make_cancel_token);
  def_method(
      cls, kCancel, [](const PyCancelToken& self) { self.flag->raise(); },
      "Cancels the token: every bulk call given it stops before its next chunk. Idempotent.");
  cls.def_property_readonly(
      "cancelled", [](const PyCancelToken& self) { return self.flag->is_raised(); },
      "Whether cancel() was called (or a progress callable of a call given the token "
      "raised).");
  cls.def("__repr__", [](const PyCancelToken& self) {
    return std::string("CancelToken(cancelled=") + (self.flag->is_raised() ? "true" : "false") +
           ")";
  });
}

// ---- the progress closure ----

// Sets dict[key] = value, stealing `value`. False with an exception set.
bool put(PyObject* dict, const char* key, PyObject* value) {
  if (value == nullptr) return false;
  const int rc = PyDict_SetItemString(dict, key, value);
  Py_DECREF(value);
  return rc == 0;
}

// Builds the dict and calls the callable with it. False with an exception set.
bool call_callable(const py::object& callable, const ChunkProgress& progress) {
  const auto dict = py::reinterpret_steal<py::object>(PyDict_New());
  if (!dict) return false;
  const double held_ms =
      (static_cast<double>(progress.held.secs) + static_cast<double>(progress.held.nanos) / 1e9) *
      1000;
  if (!put(dict.ptr(), "written", PyLong_FromUnsignedLongLong(progress.written)) ||
      !put(dict.ptr(), "total", PyLong_FromUnsignedLongLong(progress.total)) ||
      !put(dict.ptr(), "rows", PyLong_FromUnsignedLongLong(progress.rows)) ||
      !put(dict.ptr(), "held_ms", PyFloat_FromDouble(held_ms))) {
    return false;
  }
  PyObject* returned = PyObject_CallOneArg(callable.ptr(), dict.ptr());
  if (returned == nullptr) return false;
  Py_DECREF(returned);  // what the callable returns means nothing
  return true;
}

using SteadyClock = SignalPacing::Clock;

// Whether this chunk boundary takes the interpreter lock: always for a callable, which
// must be called; for signals alone, once the next look is due.
bool takes_lock_now(const BulkCall::Progress& state, SteadyClock::time_point now) {
  return state.callable || state.pacing.due(now);
}

// Runs on the thread driving the load, the interpreter lock released.
void call_progress_callback(BulkCall::Progress& state, const ChunkProgress& progress) {
  const SteadyClock::time_point asked = SteadyClock::now();
  if (!takes_lock_now(state, asked)) return;
  with_gil_briefly([&] {
    const PyGILState_STATE gil = PyGILState_Ensure();
    state.pacing.looked(asked, SteadyClock::now() - asked);
    bool going_on = !state.callable || call_callable(state.callable, progress);
    // Invariant (5): the handlers of signals that arrived during the chunk run now; one
    // that raises (Ctrl-C's KeyboardInterrupt) stops the load as a callable would.
    if (going_on && state.checks_signals) going_on = PyErr_CheckSignals() == 0;
    if (!going_on) {
      state.error = fetch_exception();  // replaces an earlier one (invariant 1)
      state.flag->raise();
    }
    PyGILState_Release(gil);
  });
}

}  // namespace

void add_cancel_token_class(py::module_& module) {
  add_class<PyCancelToken>(module, "CancelToken", build_cancel_token);
}

BulkCall::BulkCall(py::handle progress, const Argument& cancel) {
  std::shared_ptr<CancelFlag> flag;
  if (!cancel.value || cancel.value.is_none()) {
    flag = std::make_shared<CancelFlag>();
  } else {
    py::handle type = class_of<PyCancelToken>();
    if (!type ||
        !PyObject_TypeCheck(cancel.value.ptr(), reinterpret_cast<PyTypeObject*>(type.ptr()))) {
      raise_arg_type(cancel, "korvane.CancelToken or None");
    }
    flag = cancel.value.cast<const PyCancelToken&>().flag;
  }
  hooks_.cancel = flag;
  const bool has_callable = progress && !progress.is_none();
  const bool checks_signals = on_main_thread();
  if (has_callable || checks_signals) {
    progress_ = std::make_unique<Progress>(
        Progress{has_callable ? py::reinterpret_borrow<py::object>(progress) : py::object(),
                 py::object(), flag, checks_signals});
    // Invariant (2): the closure borrows the state this object owns.
    hooks_.progress = std::make_shared<const ProgressCallback>(
        [state = progress_.get()](const ChunkProgress& p) { call_progress_callback(*state, p); });
  }
}

BulkCall::~BulkCall() = default;

uint64_t BulkCall::finish(const BulkResult& outcome) {
  py::object kept = progress_ ? std::exchange(progress_->error, py::object()) : py::object();
  // A signal that arrived during the last chunk, or during the clean-up after a stop,
  // is answered here, with the count, rather than by the interpreter just after the
  // call returned, when the count would be lost (invariant 5).
  if (!kept && progress_ && progress_->checks_signals && PyErr_CheckSignals() != 0) {
    kept = fetch_exception();
  }
  if (kept) {
    // Invariant (1): the callable's exception stands in for the core's answer. On
    // success every row was written; `written` says so there too.
    const uint64_t written = outcome ? *outcome : outcome.error().written;
    const auto count = py::reinterpret_steal<py::object>(PyLong_FromUnsignedLongLong(written));
    if (!count || PyObject_SetAttrString(kept.ptr(), "written", count.ptr()) < 0) {
      PyErr_Clear();  // the exception goes out without it
    }
    // Invariant (4): a failure other than the cancel the callable caused came from the
    // clean-up after the stop (an index rebuild, say); the caller must hear of it.
    if (!outcome && outcome.error().error.kind() != ErrorKind::BulkCancelled) {
      py::object cause = bulk_write_error(outcome.error().error, outcome.error().written).take();
      PyException_SetCause(kept.ptr(), cause.release().ptr());  // steals the reference
    }
    raise_exception(std::move(kept));
  }
  if (outcome) return *outcome;
  std::move(bulk_write_error(outcome.error().error, outcome.error().written)).raise();
}

}  // namespace korvane::python
