// The log bridge (log_bridge.h).
#include "log_bridge.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <future>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "convert/arguments.h"
#include "convert/texts.h"
#include "util/format.h"
#include "util/log.h"
#include "util/no_destructor.h"

namespace korvane::python {
namespace {

struct QueuedField {
  std::string name;
  std::variant<int64_t, uint64_t, double, bool, std::string> value;
};

struct QueuedEvent {
  LogLevel level;
  std::string target;
  std::string message;
  std::vector<QueuedField> fields;  // reach Python as the record's `extra`
};

struct BridgeState {
  std::mutex mutex;
  std::deque<QueuedEvent> queue;  // GUARDED_BY(mutex); invariant (3)
  uint64_t dropped = 0;           // GUARDED_BY(mutex)
  bool accepting = false;         // GUARDED_BY(mutex); invariants (1), (2)
  bool drain_scheduled = false;   // GUARDED_BY(mutex): a pending call is queued
};

// Never destroyed: a thread the interpreter did not join may still log at exit.
NoDestructor<BridgeState>& bridge_storage() {
  static NoDestructor<BridgeState> state;
  return state;
}

BridgeState& bridge() {
  return *bridge_storage().get();
}

// Invariant (4). `accepting` is read without the mutex: only the install and the exit
// hook change it, both holding the interpreter lock, which the forking thread holds.
// glibc has made malloc whole again before it runs child handlers, so the new queue
// may allocate.
void renew_bridge_in_child() {
  renew_log_lock_in_child();
  const bool accepting = bridge().accepting;
  ::new (static_cast<void*>(bridge_storage().get())) BridgeState();
  bridge().accepting = accepting;
}

int python_level(LogLevel level) {
  switch (level) {
    case LogLevel::kTrace:
      return 5;
    case LogLevel::kDebug:
      return 10;
    case LogLevel::kInfo:
      return 20;
    case LogLevel::kWarn:
      return 30;
    case LogLevel::kError:
      return 40;
  }
  return 40;
}

std::string logger_name(std::string_view target) {
  std::string name;
  name.reserve(target.size());
  for (size_t i = 0; i < target.size(); ++i) {
    if (target.compare(i, 2, "::") == 0) {
      name += '.';
      ++i;
    } else {
      name += target[i];
    }
  }
  return name;
}

void write_stderr(const LogEvent& event) {
  std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(event.target.size()), event.target.data(),
               static_cast<int>(event.message.size()), event.message.data());
}

// Requires the interpreter lock. A failing handler is reported as unraisable and does
// not stop the batch.
void emit(const QueuedEvent& event) {
  try {
    py::object logger =
        py::module_::import("logging").attr("getLogger")(py_text(logger_name(event.target)));
    py::dict extra;
    for (const QueuedField& field : event.fields) {
      std::visit(
          [&](const auto& value) {
            if constexpr (std::is_same_v<std::decay_t<decltype(value)>, std::string>) {
              extra[py_text(field.name)] = py_text(value);
            } else {
              extra[py_text(field.name)] = py::cast(value);
            }
          },
          field.value);
    }
    logger.attr("log")(python_level(event.level), py_text(event.message), py::arg("extra") = extra);
  } catch (py::error_already_set& e) {
    e.discard_as_unraisable("korvane log bridge");
  }
}

// Requires the interpreter lock. Keeps an exception in flight intact: a drain may run
// while a call is raising.
void emit_batch(const std::deque<QueuedEvent>& batch, uint64_t dropped) {
  if (batch.empty() && dropped == 0) return;
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  for (const QueuedEvent& event : batch)
    emit(event);
  if (dropped > 0) {
    emit(QueuedEvent{LogLevel::kWarn, "korvane",
                     std::to_string(dropped) + " log events were dropped: more than " +
                         std::to_string(kMaxQueuedLogEvents) +
                         " were waiting for the interpreter"});
  }
  PyErr_Restore(type, value, traceback);
}

// Takes the queued events, or none when the bridge no longer accepts.
std::pair<std::deque<QueuedEvent>, uint64_t> take_queued() {
  BridgeState& state = bridge();
  std::lock_guard lock(state.mutex);
  if (!state.accepting) return {};
  return {std::exchange(state.queue, {}), std::exchange(state.dropped, 0)};
}

// The most events one pending call emits. The interpreter runs up to 32 pending calls
// each time its main thread looks at them, and threads that log without pause can
// refill the queue during every call: unbounded drains then left the main thread no
// time of its own, so a process whose threads kept logging could not reach its exit.
constexpr size_t kMaxEventsPerDrain = 64;

int drain_pending(void*);

// Requires the bridge's mutex. Queues one drain unless one is already queued.
void schedule_drain(BridgeState& state) {
  if (!state.drain_scheduled) {
    // Needs no interpreter lock; fails only when the interpreter's own pending-call
    // queue is full, in which case the next event or flush tries again.
    state.drain_scheduled = Py_AddPendingCall(&drain_pending, nullptr) == 0;
  }
}

// Runs on the main thread with the interpreter lock (Py_AddPendingCall).
int drain_pending(void*) {
  BridgeState& state = bridge();
  std::deque<QueuedEvent> batch;
  uint64_t dropped = 0;
  {
    std::lock_guard lock(state.mutex);
    state.drain_scheduled = false;
    if (!state.accepting) return 0;
    const size_t count = std::min(state.queue.size(), kMaxEventsPerDrain);
    batch.assign(std::make_move_iterator(state.queue.begin()),
                 std::make_move_iterator(state.queue.begin() + static_cast<ptrdiff_t>(count)));
    state.queue.erase(state.queue.begin(), state.queue.begin() + static_cast<ptrdiff_t>(count));
    dropped = std::exchange(state.dropped, 0);
    if (!state.queue.empty()) schedule_drain(state);  // the rest in a later call
  }
  emit_batch(batch, dropped);
  return 0;
}

void sink(const LogEvent& event) {
  BridgeState& state = bridge();
  std::unique_lock lock(state.mutex);
  if (!state.accepting) {  // keeps invariant (2)
    lock.unlock();
    write_stderr(event);
    return;
  }
  if (state.queue.size() >= kMaxQueuedLogEvents) {
    ++state.dropped;
    return;
  }
  std::vector<QueuedField> fields;
  fields.reserve(event.fields.size());
  for (const LogField& field : event.fields) {
    fields.push_back({std::string(field.name), field.value});
  }
  state.queue.push_back(
      {event.level, std::string(event.target), std::string(event.message), std::move(fields)});
  schedule_drain(state);
}

// The atexit hook: runs while the interpreter, `logging` included, is still whole.
void shutdown_bridge() {
  std::deque<QueuedEvent> batch;
  uint64_t dropped = 0;
  {
    BridgeState& state = bridge();
    std::lock_guard lock(state.mutex);
    state.accepting = false;
    batch = std::exchange(state.queue, {});
    dropped = std::exchange(state.dropped, 0);
  }
  set_log_sink({});
  emit_batch(batch, dropped);
}

}  // namespace

void install_log_bridge() {
  {
    std::lock_guard lock(bridge().mutex);
    if (bridge().accepting) return;
  }
  // logging registers its own atexit shutdown on import; importing it first makes that
  // shutdown run after ours, so the last events still reach working handlers.
  py::module_::import("logging");
  py::module_::import("atexit").attr("register")(py::cpp_function(&shutdown_bridge));
  {
    std::lock_guard lock(bridge().mutex);
    bridge().accepting = true;
  }
  set_log_sink(&sink);
  // Registered once both locks exist (the core's slot is made by set_log_sink): the
  // handler must find nothing half built. No fork can come between: this thread holds
  // the interpreter lock.
  static std::once_flag renewed_at_fork;
  std::call_once(renewed_at_fork, [] {
    if (const int rc = pthread_atfork(nullptr, nullptr, &renew_bridge_in_child); rc != 0) {
      throw std::runtime_error("pthread_atfork failed with " + std::to_string(rc));
    }
  });
}

void flush_log_events() {
  // Nearly every call logs nothing: look first, since even an empty batch allocates.
  {
    BridgeState& state = bridge();
    std::lock_guard lock(state.mutex);
    if (state.queue.empty() && state.dropped == 0) return;
  }
  auto [batch, dropped] = take_queued();
  emit_batch(batch, dropped);
}

namespace {

constexpr auto kLogForTesting = signature("_log_for_testing", param("level"), param("target"),
                                          param("message"), param("from_thread", "False"));
constexpr auto kHoldLogLockForTesting = signature("_hold_log_lock_for_testing", param("seconds"));

// A hold past this is a mistake in the test: the exit hook would wait it out.
constexpr double kLongestHold = 60;

}  // namespace

py::object log_for_testing_function(const py::args& args, const py::kwargs& kwargs) {
  const auto a = bind<kLogForTesting>(args, kwargs);
  const long level = PyLong_AsLong(a.get("level").ptr());
  if (level == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (level < 0 || level > static_cast<long>(LogLevel::kError)) {
    throw py::value_error("_log_for_testing() level must be 0 (trace) to 4 (error)");
  }
  const std::string target = a.str("target");
  const std::string message = a.str("message");
  const bool from_thread = a.given("from_thread") && a.boolean("from_thread");
  const auto log_level = static_cast<LogLevel>(level);
  if (!from_thread) {
    log(log_level, target, message);
    flush_log_events();
    return py::none();
  }
  // Not gil_scoped_release: when a daemon thread re-takes the lock during interpreter
  // exit, CPython ends the thread by unwinding it, which must not pass through a
  // (noexcept) destructor.
  PyThreadState* saved = PyEval_SaveThread();
  std::thread([&] { log(log_level, target, message); }).join();
  PyEval_RestoreThread(saved);
  return py::none();
}

py::object hold_log_lock_for_testing_function(const py::args& args, const py::kwargs& kwargs) {
  const auto a = bind<kHoldLogLockForTesting>(args, kwargs);
  const double seconds = a.real("seconds");
  if (!(seconds >= 0) || !(seconds <= kLongestHold)) {
    throw py::value_error(
        "_hold_log_lock_for_testing() argument 'seconds' must be from 0 to 60, got " +
        format_float_shortest(seconds));
  }
  std::promise<void> held;
  std::future<void> taken = held.get_future();
  // Detached: the hold ends by itself, and nobody waits for the thread. The core's
  // lock first, as log() takes it before the sink takes the bridge's.
  std::thread([held = std::move(held), seconds]() mutable {
    const std::unique_lock core = hold_log_lock_for_testing();
    std::lock_guard lock(bridge().mutex);
    held.set_value();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  }).detach();
  PyThreadState* saved = PyEval_SaveThread();
  taken.wait();
  PyEval_RestoreThread(saved);
  return py::none();
}

}  // namespace korvane::python
