// The exception hierarchy of the module (57 classes under KorvaneError) and the class
// each DbError variant maps to; error_mapping.h makes the instances and raises them.
//
// Invariants:
//  (1) Each class exists once per process, built in the order of the hierarchy table
//      (every base before its subclasses) and never replaced.
//  (3) An internal failure never crashes the interpreter: a C++ exception that is not
//      one of pybind11's own reaches Python as the panic exception, a direct subclass
//      of BaseException.
// (Invariant (2), the instance of a mapped error, is error_mapping.h's.)
// Threading: functions taking or returning py::object need the interpreter lock.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string_view>

#include "error.h"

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

// The class a DbError variant maps to: variant X is class XError.
ExceptionClass exception_class_for(ErrorKind kind);

}  // namespace korvane::python
