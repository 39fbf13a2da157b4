// The Python Database class: its lifecycle (open, close, collection), the members that
// read its state, and the class object itself (database_class.h). The methods of the
// store's operations are in methods_<family>.cc (methods.h).
#include "database_class.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "convert/arguments.h"
#include "convert/paths.h"
#include "error_mapping.h"
#include "methods.h"
#include "open_options.h"
#include "registry.h"
#include "util/quote.h"

namespace korvane::python {
namespace {

using SteadyClock = std::chrono::steady_clock;

// The bounded close polls: the first pause, doubling up to the last.
constexpr std::chrono::microseconds kFirstClosePause{200};
// With doubling from 200 microseconds the pauses run 200, 400, 800, 1600, 3200 and then 5000,
// where they stay. A short call is noticed quickly and a long wait costs few wakeups.
constexpr std::chrono::microseconds kLongestClosePause{5000};

// A negative span is raised to zero before the cast, since -1 as an unsigned 64-bit count would be
// an enormous duration.
Duration to_duration(SteadyClock::duration span) {
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(span).count();
  return Duration::from_nanos(static_cast<uint64_t>(std::max<int64_t>(nanos, 0)));
}

// `later - earlier`, or zero. Requires nothing of the operands' order.
Duration duration_between(Duration earlier, Duration later) {
  if (later <= earlier) return Duration{};
  if (later.nanos >= earlier.nanos)
    return Duration{later.secs - earlier.secs, later.nanos - earlier.nanos};
  // Borrows one second when the nanoseconds would go below zero. From 1 s 900,000,000 ns to 3 s
  // 100,000,000 ns: 3 - 1 - 1 = 1 s, and 100,000,000 + 1,000,000,000 - 900,000,000 = 200,000,000
  // ns. Adding before subtracting keeps the unsigned arithmetic from wrapping.
  return Duration{later.secs - earlier.secs - 1, later.nanos + 1'000'000'000 - earlier.nanos};
}

// Cuts the last sleep to the time that is left, so that polling does not run a whole pause past
// the timeout: with a 5 ms pause and 1.3 ms remaining it gives 1.3 ms.
std::chrono::nanoseconds shorter_of(std::chrono::nanoseconds pause, Duration span) {
  // A span of more than a second is longer than any pause.
  if (span.secs > 0) return pause;
  return std::min(pause, std::chrono::nanoseconds(span.nanos));
}

std::string quoted_path(const std::string& path) {
  return quote_text(path);
}

}  // namespace

// ---- lifecycle ----

PyDatabase::PyDatabase(std::string path, std::unique_ptr<Database> handle)
    : state_(std::make_unique<DatabaseState>()) {
  // The path is kept apart from the core handle, so the path property and the repr still answer
  // after close() has taken the handle away.
  state_->path = std::move(path);
  state_->handle = std::move(handle);
}

// Takes down a handle that was never closed and warns about it. Collection can happen at almost
// any point of a Python program, so nothing may be thrown from here and the interpreter's error
// state must be left as it was found.
PyDatabase::~PyDatabase() {
  if (!state_) return;
  if (is_forked()) {
    // Invariant (4): the parent's threads own the core handle and may hold these
    // locks; destroying either here could block the child forever.
    (void)state_.release();
    return;
  }
  // Nothing else can reach the object any more, so the slot is read without the lock.
  std::unique_ptr<Database> core = std::move(state_->handle);
  if (!core) return;  // closed: nothing to say
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  // An exception may already be on its way when the object is collected. It is set aside here and
  // put back at the end; otherwise the PyErr_Clear calls below would wipe it out.
  PyErr_Fetch(&type, &value, &traceback);
  // Destroyed before the flush below, so that what the core logs on its way down is part of that
  // flush.
  core.reset();  // the core logs that the final snapshot was not written
  try {
    flush_log_events();
    const std::string message =
        "korvane.Database for " + quoted_path(state_->path) +
        " was garbage-collected without close(): the final snapshot was not written, so the "
        "next reconstruct folds from an older anchor, and the write actor's exit status was "
        "never checked. Use `with Database.open(...) as db:`.";
    // Warnings turned into errors must not make collection fail.
    if (PyErr_WarnEx(PyExc_ResourceWarning, message.c_str(), 1) != 0) PyErr_Clear();
  } catch (const py::error_already_set&) {
    // Both handlers swallow the failure: a destructor is noexcept by default, so an exception
    // leaving it would end the process.
    PyErr_Clear();
  } catch (const std::exception&) {
    PyErr_Clear();
  }
  PyErr_Restore(type, value, traceback);
}

// Polls for the exclusive lock until `timeout` has passed. On true the lock is held and the caller
// must release it; `waited` is written only after a failed attempt. The lock is tried before the
// clock is compared, so a zero timeout still succeeds when no call is inside.
bool PyDatabase::wait_in_flight(Duration timeout, Duration& waited) {
  const SteadyClock::time_point start = SteadyClock::now();
  std::chrono::nanoseconds pause = kFirstClosePause;
  for (;;) {
    if (state_->handle_lock.try_lock()) return true;
    waited = to_duration(SteadyClock::now() - start);
    if (waited >= timeout) return false;
    std::this_thread::sleep_for(shorter_of(pause, duration_between(waited, timeout)));
    pause = std::min<std::chrono::nanoseconds>(pause * 2, kLongestClosePause);
  }
}

// Runs in a fixed order: refuse new calls, wait for the lock, take the handle out, close the core.
// The work is done without the interpreter lock, so failures travel back as values and become
// Python exceptions only in unwrap_call, once that lock is held again.
void PyDatabase::close(std::optional<Duration> timeout) {
  DatabaseState& state = *state_;
  CallResult<void> outcome = without_gil([&]() -> CallResult<void> {
    // Comes before any lock is touched: in a forked child a lock may be held by a thread that
    // exists only in the parent, and waiting for it would never end.
    if (is_forked()) return std::unexpected(CallFailure(CallFailure::Forked{}));
    // Set before the wait, or a steady stream of new calls could keep the lock busy without end. A
    // timeout does not reset it, so the handle goes on refusing calls until a later close()
    // finishes the job.
    state.closing.store(true);  // from here every guarded call refuses at once
    if (!timeout) {
      state.handle_lock.lock();
    } else if (Duration waited; !wait_in_flight(*timeout, waited)) {
      // The count is read after the wait has failed, so it is a sample and may already have
      // dropped by the time the error is shown.
      return std::unexpected(CallFailure(CallFailure::TimedOut{state.in_flight.load(), waited}));
    }
    // Both branches above arrive with the lock held; adopt_lock takes over its release without
    // locking a second time, which would deadlock. It stays held through the core close, so a
    // concurrent close() waits and then finds the handle empty.
    std::unique_lock hold(state.handle_lock, std::adopt_lock);
    std::unique_ptr<Database> core = std::move(state.handle);
    // Set before the core close reports, so a failing close still leaves the object closed: that
    // call raises the error, and the next one finds no handle and returns normally.
    state.closed.store(true);
    if (!core) return {};  // a previous close finished the job
    // The handle is gone whatever the core close reports.
    if (Status closed = Database::close(std::move(core)); !closed) {
      return std::unexpected(CallFailure(std::move(closed.error())));
    }
    return {};
  });
  // Flushed before the outcome is unwrapped, because unwrap_call may throw and the log events of a
  // failed close would then stay behind.
  flush_log_events();
  unwrap_call(std::move(outcome));
}

// A null `clock` selects the ordinary open. The path is passed to the core first and moved into
// the new object only after the open has succeeded.
py::object open_database(std::string path, const Tuning& tuning, std::shared_ptr<Clock> clock) {
  if (is_forked()) raise_fork_error();
  Result<std::unique_ptr<Database>> opened = without_gil([&] {
    return clock ? Database::open_with_clock(path, std::move(clock), tuning)
                 : Database::open_tuned(path, tuning);
  });
  // Before unwrap, so that log events from a failed open are delivered too.
  flush_log_events();
  std::unique_ptr<Database> core = unwrap(std::move(opened));
  return py::cast(std::make_unique<PyDatabase>(std::move(path), std::move(core)));
}

// ---- the class ----

namespace {

constexpr const char* kDatabaseDoc =
    "A Korvane ledger handle.\n\n"
    "Made by Database.open(path, ...). Every method is synchronous and releases the "
    "interpreter lock while the store works, so other Python threads run meanwhile; any "
    "number of threads may share one handle. Close it with close(), or use it as a context "
    "manager: a handle collected without close() issues a ResourceWarning, and the final "
    "snapshot is not written.";

constexpr std::string_view kOpenDoc =
    "Opens (creating it if needed) the store at `path` and migrates it to the current "
    "schema.\n\n"
    "snapshot_every_entries: write a snapshot every this many log entries (default 10000); "
    "None runs no snapshot cadence. snapshot_poll_seconds: how often the cadence looks "
    "(default 5.0). wal_autocheckpoint: None (SQLite's default), \"disabled\", or a page "
    "count from 1 to 2147483647. writer_cache_size, reader_cache_size: SQLite cache_size "
    "of the write and the read connections (negative KiB, positive pages). future_stamps: "
    "how far ahead of the wall clock a stored stamp may lie, in seconds (default one day), "
    "or \"allow\". max_blob_bytes: the largest blob accepted (default "
    "DEFAULT_MAX_BLOB_BYTES).";

constexpr std::string_view kOpenWithClockDoc =
    "Opens the store like open(), with every stamp taken from `clock`, a _FakeClock. For "
    "tests.";

// The signature is a compile-time constant because bind takes it as a template argument;
// registration and argument parsing thus share one description.
constexpr auto kClose = method_signature("close", param("timeout", "None"));
constexpr std::string_view kCloseDoc =
    "Shuts the handle down: waits for the calls inside it, stops the snapshot cadence, "
    "optimizes, stops the write actor and writes the final snapshot.\n\n"
    "From the moment close() starts every other method raises KorvaneClosedError. With a "
    "`timeout` in seconds it gives up waiting for the calls in flight with "
    "CloseTimeoutError, cancelling nothing; calling close() again resumes the wait. A "
    "second close() after a successful one returns None.";

void close_handle(PyDatabase& self, const py::args& args, const py::kwargs& kwargs) {
  const auto a = bind<kClose>(args, kwargs);
  self.close(parse_close_timeout(a.arg("timeout")));
}

constexpr auto kEnter = method_signature("__enter__");

constexpr auto kExit = method_signature("__exit__", param("exc_type", "None"),
                                        param("exc_value", "None"), param("traceback", "None"));
constexpr std::string_view kExitDoc =
    "Closes the handle without a timeout; an exception from the `with` body is never "
    "suppressed.";

void build_database(py::module_ scope) {
  // The holder is a unique_ptr, matching what open_database casts, so the Python object is the
  // sole owner and its collection runs the destructor above. is_final forbids subclassing from
  // Python.
  py::class_<PyDatabase, std::unique_ptr<PyDatabase>> cls(scope, "Database", kDatabaseDoc,
                                                          py::is_final());
  def_static_method(
      cls, kOpen,
      [](const py::args& args, const py::kwargs& kwargs) {
        OpenRequest request = parse_open_arguments(args, kwargs);
        return open_database(std::move(request.path), request.tuning, nullptr);
      },
      kOpenDoc);
  def_static_method(
      cls, kOpenWithClock,
      [](const py::args& args, const py::kwargs& kwargs) {
        OpenRequest request = parse_open_with_clock_arguments(args, kwargs);
        return open_database(std::move(request.path), request.tuning, std::move(request.clock));
      },
      kOpenWithClockDoc);
  def_method(cls, kClose, &close_handle, kCloseDoc);
  // Takes and returns the Python object itself, so `as db` binds the same handle and not a second
  // wrapper.
  def_method(
      cls, kEnter, [](py::object self) { return self; }, "Returns the handle itself.");
  def_method(
      cls, kExit,
      [](PyDatabase& self, const py::args& args, const py::kwargs& kwargs) {
        // The bound values are dropped; the call is there to check the arguments against the
        // signature.
        bind<kExit>(args, kwargs);
        // If this close raises, its error leaves the `with` statement in place of one from the
        // body. Otherwise returning false lets the body's exception continue.
        self.close(std::nullopt);
        return false;
      },
      kExitDoc);

  // This property and the next three read the object's own state without with_handle, so they
  // neither wait for a running close nor fail after it.
  cls.def_property_readonly(
      "path", [](const PyDatabase& self) { return to_pathlib_path(self.path()); },
      "The path exactly as it was passed to open(), as a pathlib.Path; answers after close.");
  cls.def_property_readonly(
      "is_closing", [](const PyDatabase& self) { return self.is_closing(); },
      "True from the moment close() starts, also after a close that timed out.");
  cls.def_property_readonly(
      "in_flight", [](const PyDatabase& self) { return self.in_flight(); },
      "How many calls are inside the handle right now (a sample).");
  cls.def_property_readonly(
      "is_closed", [](const PyDatabase& self) { return self.is_closed(); },
      "True once close() has taken the store down.");
  // Needs the core, so it goes through with_handle and raises once the handle is closing. The
  // lambda returns a copy of the path string, and the pathlib object is built from it after
  // with_handle has returned.
  cls.def_property_readonly(
      "archive_path",
      [](PyDatabase& self) {
        return to_pathlib_path(
            unwrap_call(self.with_handle([](Database& db) { return db.archive_path().native(); })));
      },
      "The cold archive file beside the database file (it need not exist yet).");
  cls.def_property_readonly(
      "snapshots_dir",
      [](PyDatabase& self) {
        return to_pathlib_path(unwrap_call(
            self.with_handle([](Database& db) { return db.snapshots_dir().native(); })));
      },
      "The directory the snapshot files are written to (it need not exist yet).");
  cls.def_property_readonly(
      "schema_version",
      [](PyDatabase& self) {
        return unwrap_call(self.with_handle([](Database& db) { return db.schema_version(); }));
      },
      "The schema version of the open file.");
  // Reads only the stored path and the closed flag, so it does not raise on a closed handle. A
  // handle whose close timed out is not shown as closed.
  cls.def("__repr__", [](const PyDatabase& self) {
    return "<korvane.Database path=" + quoted_path(self.path()) +
           (self.is_closed() ? " closed" : "") + ">";
  });

  // Each of these adds its family of methods to the same class object, so Python sees one Database
  // type.
  def_ledger_methods(cls);
  def_temporal_methods(cls);
  def_maintenance_methods(cls);
  def_diagnostic_methods(cls);
  def_kv_blob_methods(cls);
  def_branch_methods(cls);
  def_embedding_methods(cls);
  def_bulk_methods(cls);
  def_graph_methods(cls);
  def_search_methods(cls);
  def_archive_methods(cls);
}

}  // namespace

void add_database_class(py::module_& module) {
  add_class<PyDatabase>(module, "Database", build_database);
}

}  // namespace korvane::python
