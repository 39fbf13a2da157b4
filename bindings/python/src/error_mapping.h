// The one way a core error becomes a raised Python exception: the instance of the class
// its variant maps to (errors.h) with the variant's attributes, unwrap(Result), and the
// errors built under the interpreter lock to be raised later.
//
// Invariants:
//  (2) A mapped exception is an instance of the variant's class whose only argument is
//      the core error's rendered text; `written` is set first (None, or the rows a
//      failed bulk write committed), then the variant's attributes in table order. A
//      failure to set an attribute is discarded and leaves the later ones unset.
// Threading: functions taking or returning py::object need the interpreter lock; the
// builders returning PendingError take it themselves.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <utility>

#include "error.h"
#include "errors.h"
#include "util/duration.h"

namespace korvane::python {

namespace py = pybind11;

// The exception a core error maps to, as an instance ready to raise (invariant (2));
// should calling the class fail, the exception that call raised instead.
py::object map_db_error(DbError error);

// Sets `exception` as the current Python exception and throws, so that pybind11
// hands it to the caller.
[[noreturn]] void raise_exception(py::object exception);
[[noreturn]] void raise_db_error(DbError error);

// The value, or the mapped exception raised.
template <class T>
T unwrap(Result<T> result) {
  if (!result) raise_db_error(std::move(result.error()));
  return std::move(*result);
}
inline void unwrap(Status status) {
  if (!status) raise_db_error(std::move(status.error()));
}

// An exception built under the interpreter lock and raised later, possibly after the
// lock was released in between. Move-only; the destructor takes the lock to drop an
// exception that was never raised.
class PendingError {
 public:
  explicit PendingError(py::object exception) : exception_(exception.release().ptr()) {}
  PendingError(PendingError&& other) noexcept : exception_(std::exchange(other.exception_, {})) {}
  PendingError& operator=(PendingError&&) = delete;
  PendingError(const PendingError&) = delete;
  ~PendingError();

  // Requires: the interpreter lock.
  [[noreturn]] void raise() &&;
  // Requires: the interpreter lock.
  py::object take() &&;

 private:
  PyObject* exception_;  // owned reference; null once taken
};

// map_db_error for a caller that may or may not hold the interpreter lock.
PendingError map_db_error_with_gil(DbError error);
// A failed chunked bulk write: the mapped exception with `written` = the rows its
// earlier chunks committed.
PendingError bulk_write_error(DbError error, uint64_t written);
// KorvaneClosedError with its fixed message and `written` = None.
PendingError closed_error();
// CloseTimeoutError for `in_flight` calls after `waited`.
PendingError close_timeout_error(uint64_t in_flight, Duration waited);

}  // namespace korvane::python
