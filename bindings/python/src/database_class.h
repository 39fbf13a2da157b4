// Database: the Python handle on one open store. PyDatabase owns the core handle and
// adds what Python needs around it: the path as given, a reader-writer lock over the
// core handle, a count of calls inside it, a lock serialising diagnostic queries and a
// closing flag; and the guarded call every method runs its core operation through.
//
// States (the slot is `handle`):
//   open     slot full,  closing false  everything works
//   closing  slot full,  closing true   only close, __exit__ and the unchecked members;
//                                       reached in close() and kept after a timeout
//   closed   slot empty, closing true   close returns None; unchecked members answer
// Transitions: open -> closing by close() (sets `closing`); closing -> closed by close()
// taking the core handle out under the exclusive lock (sets `closed`); any state ->
// collected when Python destroys the object (~PyDatabase). There is no way back.
//
// Invariants:
//  (1) The guarded call runs its steps in one fixed order: (arguments converted by the
//      wrapper) release the interpreter lock; fork check; closing check; count in;
//      handle lock shared; slot check; the core call; unlock; count out; re-take the
//      interpreter lock; a failure mapped to its exception (runtime.h says why the
//      mapping waits for the interpreter lock rather than taking it under the handle
//      lock).
//  (2) Lock order: the handle lock first, then the interpreter lock. Nobody waits for
//      the handle lock while holding the interpreter lock; is_closed and repr read the
//      `closed` flag instead.
//  (3) `closing` and `closed` are never cleared.
//  (4) In a fork child the core handle, and every lock beside it, is leaked untouched:
//      the threads that own them exist only in the parent.
// Threading: thread-safe; any number of Python threads may call one handle at once.
#pragma once

#include <pybind11/pybind11.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "database.h"
#include "fork_guard.h"
#include "handle_lock.h"
#include "log_bridge.h"
#include "runtime.h"

namespace korvane::python {

namespace py = pybind11;

// Everything a handle shares between the threads calling it; one allocation, so that a
// fork child can leak it whole (invariant (4)).
struct DatabaseState {
  std::string path;                    // file system bytes of the path as given; kept after close
  HandleLock handle_lock;              // guards `handle`
  std::unique_ptr<Database> handle;    // GUARDED_BY(handle_lock); empty once closed
  std::atomic<uint64_t> in_flight{0};  // calls between the count in and out; a sample
  std::mutex diagnostic_lock;          // one diagnostic query at a time per handle
  std::atomic<bool> closing{false};    // invariant (3)
  std::atomic<bool> closed{false};     // set when the slot is emptied; invariant (3)
};

namespace detail {

template <class R>
struct CallValue {
  using type = R;  // the direct form: the operation returns its value
  static constexpr bool kFallible = false;
};
template <class T>
struct CallValue<Result<T>> {
  using type = T;  // the core operation's form: a value or a DbError
  static constexpr bool kFallible = true;
};

// Counts a call in for its scope.
class InFlight {
 public:
  explicit InFlight(std::atomic<uint64_t>& count) : count_(count) { count_.fetch_add(1); }
  ~InFlight() { count_.fetch_sub(1); }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;

 private:
  std::atomic<uint64_t>& count_;
};

}  // namespace detail

class PyDatabase {
 public:
  PyDatabase(std::string path, std::unique_ptr<Database> handle);
  // Collection: a handle still holding its core handle releases it (the core logs that
  // the final snapshot was not written) and issues a ResourceWarning; in a fork child
  // it leaks instead (invariant (4)). Never fails. Requires: the interpreter lock.
  ~PyDatabase();
  PyDatabase(const PyDatabase&) = delete;
  PyDatabase& operator=(const PyDatabase&) = delete;

  const std::string& path() const { return state_->path; }
  bool is_closing() const { return state_->closing.load(); }
  bool is_closed() const { return state_->closed.load(); }
  uint64_t in_flight() const { return state_->in_flight.load(); }

  // The guarded call (invariant (1)). `op` receives the core handle with the
  // interpreter lock released and must touch no Python object. When it returns a
  // Result, a failure comes back as its mapped exception; any other return type is
  // the direct form, which cannot fail in the core. Requires: the interpreter lock.
  template <class Op>
  auto with_handle(Op&& op)
      -> CallResult<typename detail::CallValue<std::invoke_result_t<Op&, Database&>>::type>;

  // The guarded call of diagnostic_query and explain: with_handle around
  // Database::diagnostic_query, holding the handle's diagnostic lock (taken with the
  // interpreter lock released, after the slot check) for the whole statement, so one
  // diagnostic statement at a time runs per handle. Lock order: handle lock, diagnostic
  // lock, then the core's own. Raises like with_handle. Requires: the interpreter lock.
  std::vector<SqlRow> diagnostic_rows(std::string sql, std::vector<SqlValue> values);

  // Shuts the handle down, waiting without bound (no timeout) or polling the handle
  // lock until `timeout` has passed. Raises the fork error, CloseTimeoutError (the
  // handle stays closing), or the core close's mapped error (the handle is closed
  // anyway); a second close returns at once. Requires: the interpreter lock.
  void close(std::optional<Duration> timeout);

 private:
  // Polls for the exclusive lock: true once held, false when `timeout` passed first
  // (`waited` then says how long it tried).
  bool wait_in_flight(Duration timeout, Duration& waited);

  std::unique_ptr<DatabaseState> state_;  // never null until a fork child leaks it
};

template <class Op>
auto PyDatabase::with_handle(Op&& op)
    -> CallResult<typename detail::CallValue<std::invoke_result_t<Op&, Database&>>::type> {
  using R = std::invoke_result_t<Op&, Database&>;
  using T = typename detail::CallValue<R>::type;
  DatabaseState& state = *state_;
  CallResult<T> out = without_gil([&]() -> CallResult<T> {
    if (is_forked()) return std::unexpected(CallFailure(CallFailure::Forked{}));
    if (state.closing.load()) return std::unexpected(CallFailure(CallFailure::Closed{}));
    detail::InFlight counted(state.in_flight);
    std::shared_lock hold(state.handle_lock);  // released before the count goes out
    if (!state.handle) return std::unexpected(CallFailure(CallFailure::Closed{}));
    if constexpr (detail::CallValue<R>::kFallible) {
      R result = op(*state.handle);
      if (!result) {
        return std::unexpected(CallFailure(std::move(result.error())));
      }
      if constexpr (std::is_void_v<T>) {
        return {};
      } else {
        return std::move(*result);
      }
    } else {
      return op(*state.handle);
    }
  });
  // Warnings the call logged reach `logging` before the call returns.
  flush_log_events();
  return out;
}

// Opens a store and wraps it in a new Database object: the fork check, then the core
// open with the interpreter lock released, then the new handle or the mapped error.
// `clock` set: the handle takes its stamps from it. Requires: the interpreter lock.
py::object open_database(std::string path, const Tuning& tuning, std::shared_ptr<Clock> clock);

// The class object under construction, as the method families (methods.h) add to it.
using DatabaseClass = py::class_<PyDatabase, std::unique_ptr<PyDatabase>>;

// Adds the class Database.
void add_database_class(py::module_& module);

}  // namespace korvane::python
