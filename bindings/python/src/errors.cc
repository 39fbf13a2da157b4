// The exception hierarchy and the variant-to-class table (errors.h); the mapping of a
// core error onto an instance is error_mapping.cc's.
//
// The docstrings are what users read with help(); the first paragraph of each is the
// class's contract and is kept word for word across releases.
#include "errors.h"

#include <array>
#include <exception>
#include <new>
#include <optional>
#include <string>

#include "registry.h"

namespace korvane::python {
namespace {

using C = ExceptionClass;

// One row of the hierarchy table, found by position and not by a key: the row at index c describes
// the class whose enumerator has value c. Adding a class therefore means adding the enumerator,
// the row at the same position and one to kExceptionClassCount together. Too many rows fail to
// compile, but a table that is too short compiles and leaves null names at its end, and two
// swapped rows give each class the other's name, base and docstring.
struct ExceptionClassInfo {
  // Also the key by which exception_class_for finds the class of a core error, so renaming a row
  // that a DbError variant maps to breaks that lookup as well as the name Python code catches.
  const char* name;                    // the short name; the class is "korvane.<name>"
  // Followed recursively by exception_class, which has no cycle check: the recursion ends because
  // each base has a lower index than its subclass and only the row of KorvaneError has no base.
  std::optional<ExceptionClass> base;  // absent: the interpreter's Exception
  // Becomes the class's `__doc__`. The text lists attribute names but does not create them; they
  // are set on each instance when an error is mapped.
  const char* doc;
};

// Registration order; every base stands before its subclasses (invariant (1)).
constexpr std::array<ExceptionClassInfo, kExceptionClassCount> kExceptionClassInfo = {{
    {"KorvaneError", std::nullopt,
     "Base class for every error raised by Korvane.\n\n"
     "`str(e)` is the ledger's own error rendering. Structured fields are set as attributes on "
     "the subclasses."},
    {"KorvaneClosedError", C::KorvaneError,
     "A method was called on a Database that has already been closed.\n\n"
     "No core error stands behind this class: closing the core handle consumes it, so the "
     "binding enforces the same guarantee at run time."},
    {"CloseTimeoutError", C::KorvaneError,
     "`close(timeout=...)` gave up waiting for the calls already in flight (0.15.23).\n\n"
     "Nothing was cancelled or lost: the calls in flight keep running, the write actor keeps "
     "draining, and every write that returned was committed. The handle is left closing: every "
     "other method raises KorvaneClosedError at once, and calling close() again resumes the "
     "wait. Attributes: `in_flight`, the calls still inside the handle when the wait expired, "
     "and `waited`, in seconds."},
    {"IntegrityError", C::KorvaneError,
     "The ledger's own invariants were violated, or found to be violated."},
    {"ValidationError", C::KorvaneError, "A value handed to the ledger is not one it can accept."},
    {"VectorError", C::KorvaneError, "An embedding or embedding model problem."},
    {"TemporalError", C::KorvaneError,
     "A problem in the transaction-time machinery: replay, snapshots, archive."},
    {"WriterError", C::KorvaneError, "The single write actor is not able to serve this handle."},
    {"BudgetError", C::KorvaneError,
     "An explicit budget was exceeded. Distinct from a failure: the operation was refused "
     "before it cost what it would have cost."},
    {"EngineError", C::KorvaneError, "libSQL reported an error."},
    {"MigrationError", C::KorvaneError, "A schema migration failed. Attributes: `to`, `reason`."},
    {"NotFoundError", C::KorvaneError,
     "A node does not exist. Attribute: `id`.\n\n"
     "The node is absent, not refused. An id the store refuses to accept raises InvalidIdError "
     "instead, which is a different thing to fix."},
    {"DiagnosticConnError", C::KorvaneError,
     "A read-only diagnostic connection could not be opened. Attributes: `path`, `reason`."},
    {"BulkCancelledError", C::KorvaneError,
     "A chunked bulk write stopped because a `CancelToken` handed to it was cancelled "
     "(0.13.8).\n\n"
     "Not a fault: it is the one error the caller brings about, by cancelling. Nothing is "
     "rolled back; the chunks that committed before the token was seen stay committed and "
     "`written` counts their rows. It is neither an IntegrityError (nothing about the ledger is "
     "wrong) nor one of the interpreter's cancellation exceptions."},
    {"OverlappingIntervalError", C::IntegrityError,
     "Two valid-time intervals for one relationship claim the same instant.\n\n"
     "Both intervals are reported, because neither alone identifies the conflict. Attributes: "
     "`source_id`, `target_id`, `edge_type`, `valid_from`, `valid_to`, `existing_from`, "
     "`existing_to`, `within_batch`. With `within_batch` False the other interval is a "
     "committed row that can be queried; with True it is another edge of the same "
     "`write_bulk_atomic` call, refused before the transaction opened, so nothing named is or "
     "will be in the database."},
    {"SingleOpenViolationError", C::IntegrityError,
     "The relationship already has an open interval; retire it first. Attributes: "
     "`source_id`, `target_id`, `edge_type`."},
    {"NegativeEdgeWeightError", C::IntegrityError,
     "An edge weight shortest-path analytics cannot use. Attributes: `source_id`, `target_id`, "
     "`weight`.\n\n"
     "An integrity error rather than a validation error: it is raised at load time, about data "
     "already stored."},
    {"CurrentDriftError", C::IntegrityError,
     "The materialized current-belief table diverges from the ledger. Attribute: `n`."},
    {"RebuildFailedError", C::IntegrityError,
     "A rebuild ran and did not repair the drift. Attribute: `n`.\n\n"
     "A reason to distrust the current-links table. Contrast RebuildInterruptedError, where "
     "the repair never ran."},
    {"RebuildInterruptedError", C::IntegrityError,
     "A chunked rebuild was abandoned before it could be swapped in. Attribute: `reason`.\n\n"
     "No call of this release raises it: rebuild_current_chunked re-derives the table in "
     "place, a range at a time, and nothing abandons it. The class stays so that code "
     "written to catch it keeps working."},
    {"RecordedAtRegressionError", C::IntegrityError,
     "A concept update carried a `recorded_at` that does not advance. Attributes: `got`, "
     "`had`."},
    {"FutureRecordedAtError", C::IntegrityError,
     "The newest `recorded_at` in the database is from the future, so opening would inherit "
     "it. Attributes: `stamp`, `limit`.\n\n"
     "The clock floors itself at the newest stored `recorded_at`, so one future row would make "
     "every later stamp land after it, and be written back. The whole database is refused "
     "rather than one operation. Opening with `future_stamps=\"allow\"` makes it readable, "
     "which is no repair."},
    {"ArchiveSessionLeakedError", C::IntegrityError,
     "The archive-session marker table is present as committed state, which disarms the three "
     "delete guards and silences the concept log-insert trigger. Attribute: `marker`.\n\n"
     "Grouped with the integrity errors rather than beside ArchiveViolationError. The message "
     "names the remedy, a single `DROP TABLE`, followed by an audit for deletions and missing "
     "log rows since the marker appeared."},
    {"InvalidEdgeTypeError", C::ValidationError,
     "An edge type outside `[A-Za-z0-9_:.\\-]+`, longer than 64 characters, or mixing upper "
     "and lower case. Attribute: `edge_type`."},
    {"InvalidKvKeyError", C::ValidationError,
     "A `kv_store` key outside `[A-Za-z0-9_:./\\-]+`, empty, or longer than 256 characters. "
     "Attribute: `key`."},
    {"InvalidDigestError", C::ValidationError,
     "A blob address that is not 64 lowercase hex characters (0.19.0). Attribute: `digest`.\n\n"
     "Uppercase hex is refused, not folded."},
    {"InvalidExtraError", C::ValidationError,
     "A `concepts.extra` value that is not a JSON object, or is over the 64 KiB cap. "
     "Attributes: `id`, `reason`.\n\n"
     "It must be an object because a JSON path cannot match inside an array or a bare "
     "scalar."},
    {"InvalidExtraPathError", C::ValidationError,
     "A JSON path `register_extra_index` will not build an index over. Attribute: `path`.\n\n"
     "Accepted are `$.name` and `$.a.b`, each segment matching `[A-Za-z0-9_]+`: the path is "
     "spliced into index DDL and cannot be bound."},
    {"InvalidIdError", C::ValidationError,
     "An identifier the store's encodings cannot represent: empty, or holding the reserved "
     "`|`. Attributes: `id`, `reason`.\n\n"
     "Refused, not missing: contrast NotFoundError, which names an acceptable id that is "
     "absent. `rehydrate()` also refuses with it, writing nothing, an id named twice in one "
     "call, and an id the main file holds again (written after it was archived): the "
     "archived row cannot return over it."},
    {"InvalidTimestampError", C::ValidationError,
     "A timestamp not in canonical form. Attributes: `value`, `reason`."},
    {"InvalidModelNameError", C::ValidationError,
     "An embedding model name that cannot be a SQL identifier. Attribute: `model`."},
    {"InvalidBranchIdError", C::ValidationError,
     "A branch name the ledger cannot accept. Attribute: `branch`.\n\n"
     "A branch id is always bound, never spliced, so hyphens, dots, slashes, spaces and "
     "capitals are allowed. Refused are the empty name, a name over 128 characters, a control "
     "character, and leading or trailing whitespace."},
    {"AttributeModeUnstatedError", C::ValidationError,
     "A traversal asked about the past without saying which text it wanted.\n\n"
     "`as_of_valid=t` or `as_of_recorded=t` fixes the topology; which text the nodes carry "
     "is a second question. Pass `attribute_mode=korvane.AttributeMode.AT_TIME` for the text "
     "believed at the stated instant, or `attribute_mode=korvane.AttributeMode.CURRENT` to "
     "confirm that live text is meant. Attributes: `as_of_valid`, `as_of_recorded` (None for "
     "an instant the traversal did not state)."},
    {"HalfLifeWithoutInstantError", C::ValidationError,
     "A search asked for decay and did not say what age is measured from. No attributes.\n\n"
     "Age is measured from the instant given as `as_of_valid=`; it is never defaulted to "
     "now."},
    {"DimMismatchError", C::VectorError,
     "An embedding of the wrong length. Attributes: `got`, `expected`, `model`."},
    {"ModelNotRegisteredError", C::VectorError,
     "The embedding model has no table. Attributes: `model`, `table`."},
    {"ReplayCorruptError", C::TemporalError,
     "The transaction log could not be folded. Attributes: `seq`, `reason`."},
    {"SnapshotIncompatibleError", C::TemporalError,
     "A snapshot this build cannot read. Attributes: `path`, `reason`.\n\n"
     "The ordinary result of an upgrade: discard the snapshot and fold from the log. Only "
     "ReplayCorruptError says the ledger itself is damaged."},
    {"SnapshotCorruptError", C::TemporalError,
     "A damaged snapshot file. Attributes: `path`, `reason`.\n\n"
     "The cache is damaged, the ledger is not: deleting the file restores correctness. Only "
     "ReplayCorruptError says the ledger itself is damaged."},
    {"SnapshotWriteFailedError", C::TemporalError,
     "A snapshot that could not be written. Attributes: `path`, `reason`.\n\n"
     "Nothing is damaged or lost: the next start folds from the previous anchor. Only "
     "ReplayCorruptError says the ledger itself is damaged."},
    {"PayloadVersionError", C::TemporalError,
     "A log payload version this build cannot read. Attributes: `got`, `max`."},
    {"ArchiveViolationError", C::TemporalError,
     "A physical delete was attempted outside an archive session. Attribute: `table`."},
    {"ArchiveWindowError", C::TemporalError,
     "An unusable archive window. Attributes: `window` (a `timedelta`), `reason`.\n\n"
     "Raised rather than silently clamping the window."},
    {"RecordedInstantUnreachableError", C::TemporalError,
     "`as_of_recorded` named an instant the hot log can no longer answer for. Attribute: "
     "`ts`.\n\n"
     "A read at a recorded instant (an edge read with `ReadPlan(recorded=...)`, a walk or a "
     "subgraph load with `as_of_recorded`) folds the hot log only. Once an archive at a "
     "cutoff (`archive`, `archive_windowed`) moved any row out of it, such a read is refused "
     "at every instant before the newest write the hot log holds, the archive's cutoff and "
     "after it alike, because the main file does not record what the archive took; an "
     "instant at or after that write still answers. A branch archive moves no row a "
     "registered lineage reads, and refuses nothing here. "
     "`reconstruct(ts)` and `reconstruct_on(ts, branch)` reach archived history: they take no "
     "archive path and read the store's own archive file (`Database.archive_path`)."},
    {"BranchError", C::KorvaneError,
     "A lineage could not be created or resolved. Grouping only; see the subclasses."},
    {"UnknownBranchError", C::BranchError,
     "A branch that is not registered. Attribute: `branch`.\n\n"
     "Raised by fork() for an unknown parent, and by any read that names an unregistered "
     "lineage rather than answering for the trunk."},
    {"BranchExistsError", C::BranchError,
     "A fork asked for a name that is taken. Attribute: `branch`.\n\n"
     "This includes \"main\". The existing branch is never returned in its place."},
    {"BranchNotArchivableError", C::BranchError,
     "A lineage `archive_branch()` will not forget. Attributes: `branch`, `reason`.\n\n"
     "One class for three reasons that share one answer: the trunk, a lineage with "
     "descendants, and a lineage whose concepts a hot edge on another lineage still names. An "
     "unregistered name raises UnknownBranchError instead."},
    {"BranchArchivedError", C::BranchError,
     "A rehydrate that needs a lineage `archive_branch()` forgot. Attributes: `branch`, "
     "`concept`.\n\n"
     "Nothing is written when it is raised, not even for ids ahead of the refused one in the "
     "same call. An archived lineage stays archived: forking its name again makes a new "
     "branch, which does not take the archived one's concepts back. `reconstruct()` answers "
     "for them at the instants they held."},
    {"ForkPrecedesParentError", C::BranchError,
     "A fork point earlier than its parent's own. Attributes: `branch`, `parent`, `forked_at`, "
     "`parent_forked_at`.\n\n"
     "Such a branch would inherit nothing from its parent. Reachable when the clock moved "
     "backwards between opens."},
    {"CrossLineageError", C::BranchError,
     "A branch tried to restate a concept another lineage holds. Attributes: `id`, `held_by`, "
     "`attempted`.\n\n"
     "A branch inherits its parent's concepts and does not restate them: mint a concept the "
     "branch owns, or state the disagreement as edges."},
    {"BranchMismatchError", C::BranchError,
     "A `BranchView` was handed a write naming a different lineage. Attributes: `view`, "
     "`named`.\n\n"
     "A view stamps its own lineage on an assertion that names none; an assertion naming a "
     "different lineage is contradicted, not relabelled."},
    {"WriterUnavailableError", C::WriterError,
     "The write actor is not running. Reopen the Database."},
    {"WriterDroppedResponderError", C::WriterError,
     "The write actor dropped the response channel mid-request."},
    {"WriterStoppedError", C::WriterError,
     "The write actor did not shut down cleanly. Attribute: `reason`.\n\n"
     "Only close() can report it."},
    {"SubgraphTooLargeError", C::BudgetError,
     "A subgraph exceeded its byte budget. Attributes: `n`, `budget`."},
    {"BlobTooLargeError", C::BudgetError,
     "A blob over `Tuning.max_blob_bytes`, 8 MiB by default (0.19.0). Attributes: `size`, "
     "`max`. Refused before anything is hashed or written."},
}};

// Process-wide class slots (invariant (1)); filled under the interpreter lock, never
// emptied, so the references are deliberately never released.
std::array<PyObject*, kExceptionClassCount>& class_slots() {
  // Raw pointers, not py::object: they have no destructor that could drop a reference at process
  // exit, when the interpreter may already be gone. The braces zero the array, and a null slot
  // means the class has not been built yet.
  static std::array<PyObject*, kExceptionClassCount> slots{};
  return slots;
}

// The slot of the panic class, kept apart from class_slots because that class derives from
// BaseException and has no ExceptionClass enumerator. Null until install_panic_translator fills
// it; that state both lets the installation run and makes set_panic_error fall back to
// SystemError.
PyObject*& panic_slot() {
  static PyObject* panic = nullptr;
  return panic;
}

}  // namespace

// Finds the class by name, not by a hand-written switch: a variant named DimMismatch gives
// "DimMismatchError", which stands at index 34 of the hierarchy table, so the result is the
// enumerator with value 34. The full mapping is worked out on the first call and later calls only
// index it. It touches no Python object, and exception_class turns the result into the class
// itself. `kind` must be a declared variant, since the index is not checked.
ExceptionClass exception_class_for(ErrorKind kind) {
  // A function-local static is initialised once even when several threads arrive together. If the
  // initialiser throws, the table counts as not initialised and the next call runs it again.
  static const std::array<ExceptionClass, kErrorKindCount> table = [] {
    std::array<ExceptionClass, kErrorKindCount> out{};
    // Walks the variants by number, which relies on ErrorKind being numbered from 0 to
    // kErrorKindCount - 1 without gaps.
    for (int k = 0; k < kErrorKindCount; ++k) {
      const std::string wanted = std::string(error_kind_name(static_cast<ErrorKind>(k))) + "Error";
      // Needed because `out` starts zeroed and 0 is KorvaneError: without the flag, a variant that
      // has no class would silently map to the base class.
      bool found = false;
      // The scan runs on after a match, which changes nothing as the names in the table are
      // distinct. The cost of comparing each variant with each class is paid only while the table
      // is built.
      for (int c = 0; c < kExceptionClassCount; ++c) {
        if (wanted == kExceptionClassInfo[c].name) {
          out[k] = static_cast<ExceptionClass>(c);
          found = true;
        }
      }
      // One unmatched variant makes the whole table fail, whichever kind was asked for, so a
      // variant added to the core without its class shows up at the first mapped error of any
      // kind. pybind11_fail throws a std::runtime_error, which the panic translator reports as an
      // internal failure when it leaves a bound call.
      if (!found) py::pybind11_fail("no exception class for DbError variant " + wanted);
    }
    return out;
  }();
  return table[static_cast<size_t>(kind)];
}

// Returns the class from its slot, building it first if the slot is empty. Building asks for the
// base through this same function, so any class may be requested first: OverlappingIntervalError
// (14) leads to IntegrityError (3), then KorvaneError (0), then the interpreter's Exception, and
// the slots are filled in the order 0, 3, 14. The handle is borrowed and the slot keeps the
// reference. The caller must hold the interpreter lock, which also guards the unlocked check and
// store of the slot.
py::handle exception_class(ExceptionClass which) {
  // A reference into the static array, so it stays valid while the recursive call below fills the
  // slots of the ancestors.
  PyObject*& slot = class_slots()[static_cast<size_t>(which)];
  if (slot == nullptr) {
    const ExceptionClassInfo& info = kExceptionClassInfo[static_cast<size_t>(which)];
    // The pointer is borrowed from the base's slot, which is never emptied; the new class takes
    // its own reference to its base.
    PyObject* base = info.base ? exception_class(*info.base).ptr() : PyExc_Exception;
    // The dot is required: PyErr_NewExceptionWithDoc splits the name at the last one, so
    // "korvane.EngineError" gives a class EngineError whose `__module__` is "korvane". A name
    // without a dot is refused with SystemError.
    const std::string qualified = std::string("korvane.") + info.name;
    PyObject* made = PyErr_NewExceptionWithDoc(qualified.c_str(), info.doc, base, nullptr);
    // The slot is still null here, so a later call tries again; ancestors already built stay in
    // their slots and are reused. error_already_set carries the pending Python error to the
    // caller.
    if (made == nullptr) throw py::error_already_set();
    // Keeps the new reference for good. An `except` clause matches by class identity, so a second
    // class of the same name would not be caught by code holding the first.
    slot = made;
  }
  return slot;
}

// Because bases come first in the table, each base is already in its slot when its subclasses are
// reached. Classes built earlier by exception_class are reused, so the module exposes the same
// objects that mapped errors are instances of. If building a class fails, the loop stops and the
// Python error propagates, with the names before it already handed to add_name.
void add_exception_types(py::module_& module) {
  for (int c = 0; c < kExceptionClassCount; ++c) {
    add_name(module, kExceptionClassInfo[c].name, exception_class(static_cast<ExceptionClass>(c)));
  }
}

// The filled panic slot doubles as the mark that installation was done; without the check, a
// second call would build another class and register another translator. Requires the interpreter
// lock, as it creates a Python class and changes process-wide state without a lock of its own.
void install_panic_translator() {
  if (panic_slot() != nullptr) return;
  PyObject* panic = PyErr_NewExceptionWithDoc(
      "korvane.PanicException",
      "An internal invariant of korvane failed. Not an Exception: `except Exception` does not "
      "catch it. Please report it with the message.",
      PyExc_BaseException, nullptr);
  // Nothing is stored or registered at this point, so a later call can start afresh.
  if (panic == nullptr) throw py::error_already_set();
  // Stored before the translator is registered, so that the translator finds the class and does
  // not fall back to SystemError.
  panic_slot() = panic;
  // Registered as local, so it applies to this module's bindings and leaves other pybind11 modules
  // in the process alone. pybind11 tries local translators before the global ones. Returning
  // normally means the Python error has been set, while throwing passes the exception on to the
  // next translator. A Python error travelling as error_already_set does not depend on this code
  // in a bound call, since pybind11 restores it before trying any translator.
  py::register_local_exception_translator([](std::exception_ptr failure) {
    // std::rethrow_exception must not be given a null pointer.
    if (!failure) return;
    try {
      // Rethrowing is the way to recover the exception's type from an exception_ptr. The order of
      // the handlers matters: builtin_exception and bad_alloc both derive from std::exception, so
      // the general handler has to come last or it would turn them into panics.
      std::rethrow_exception(failure);
    } catch (const py::builtin_exception&) {
      // Passes on to pybind11's default translator, so that py::value_error, for example, still
      // arrives as ValueError.
      throw;  // pybind11's own Python-facing errors keep their classes
    } catch (const std::bad_alloc&) {
      throw;  // MemoryError
    } catch (const std::exception& e) {
      // Takes in the standard exceptions that pybind11 would otherwise give ordinary classes: a
      // std::invalid_argument becomes a panic here and not a ValueError. Code that wants a caller
      // to see ValueError must throw py::value_error.
      set_panic_error(e.what());
    }
  });
}

// Sets the error and returns without throwing, so the caller still has to report failure to
// Python. An error already pending is replaced. A message "bad state" becomes "internal error: bad
// state". Requires the interpreter lock.
void set_panic_error(std::string_view message) {
  // The copy also supplies the terminating null that PyErr_SetString needs and a string_view does
  // not promise; text after an embedded null is cut off.
  const std::string text = "internal error: " + std::string(message);
  // Before install_panic_translator has run there is no panic class, and SystemError stands in for
  // it. Unlike the panic class, SystemError derives from Exception, so `except Exception` does
  // catch a failure reported that early.
  PyErr_SetString(panic_slot() != nullptr ? panic_slot() : PyExc_SystemError, text.c_str());
}

}  // namespace korvane::python
