// The exception hierarchy of the module (57 classes under KorvaneError), the one table
// that maps each DbError variant to its class and attributes, and the one way a core
// error becomes a raised Python exception: unwrap(Result).
//
// Invariants:
//  (1) Each class exists once per process, built in the order of the hierarchy table
//      (every base before its subclasses) and never replaced.
//  (2) A mapped exception is an instance of the variant's class whose only argument is
//      the core error's rendered text; `written` is set first (None, or the rows a
//      failed bulk write committed), then the variant's attributes in table order. A
//      failure to set an attribute is discarded and leaves the later ones unset.
//  (3) An internal failure never crashes the interpreter: a C++ exception that is not
//      one of pybind11's own reaches Python as the panic exception, a direct subclass
//      of BaseException.
// Threading: functions taking or returning py::object need the interpreter lock; the
// builders returning PendingError take it themselves.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string_view>
#include <utility>

#include "error.h"
#include "util/duration.h"

namespace korvane::python {

namespace py = pybind11;

// The classes in registration order; the enumerator is the class's position.
enum class ExceptionClass : uint8_t {
  KorvaneError,
  KorvaneClosedError,
  CloseTimeoutError,
  IntegrityError,
  ValidationError,
  VectorError,
  TemporalError,
  WriterError,
  BudgetError,
  EngineError,
  MigrationError,
  NotFoundError,
  DiagnosticConnError,
  BulkCancelledError,
  OverlappingIntervalError,
  SingleOpenViolationError,
  NegativeEdgeWeightError,
  CurrentDriftError,
  RebuildFailedError,
  RebuildInterruptedError,
  RecordedAtRegressionError,
  FutureRecordedAtError,
  ArchiveSessionLeakedError,
  InvalidEdgeTypeError,
  InvalidKvKeyError,
  InvalidDigestError,
  InvalidExtraError,
  InvalidExtraPathError,
  InvalidIdError,
  InvalidTimestampError,
  InvalidModelNameError,
  InvalidBranchIdError,
  AttributeModeUnstatedError,
  HalfLifeWithoutInstantError,
  DimMismatchError,
  ModelNotRegisteredError,
  ReplayCorruptError,
  SnapshotIncompatibleError,
  SnapshotCorruptError,
  SnapshotWriteFailedError,
  PayloadVersionError,
  ArchiveViolationError,
  ArchiveWindowError,
  RecordedInstantUnreachableError,
  BranchError,
  UnknownBranchError,
  BranchExistsError,
  BranchNotArchivableError,
  BranchArchivedError,
  ForkPrecedesParentError,
  CrossLineageError,
  BranchMismatchError,
  WriterUnavailableError,
  WriterDroppedResponderError,
  WriterStoppedError,
  SubgraphTooLargeError,
  BlobTooLargeError,
};
inline constexpr int kExceptionClassCount = 57;

// The class object (built on first use, with its ancestors).
py::handle exception_class(ExceptionClass which);

// Builds any class not built yet and adds the 57 to `module` in registration order.
void add_exception_types(py::module_& module);

// Builds the panic exception and installs the translator of invariant (3). Once per
// process; later calls do nothing.
void install_panic_translator();

// Sets the panic exception, with `message`, as the current Python exception.
void set_panic_error(std::string_view message);

// ---- mapping ----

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
