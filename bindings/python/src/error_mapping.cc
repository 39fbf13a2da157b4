// A core error as a raised Python exception: the instance, its attributes and the
// builders of the errors raised later (error_mapping.h).
#include "error_mapping.h"

#include <cstdio>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "convert/durations.h"
#include "convert/texts.h"

namespace korvane::python {
namespace {

using C = ExceptionClass;

// The exception being raised, taken out of the interpreter's error indicator.
py::object fetch_raised() {
  // PyErr_Fetch clears the indicator and hands over one reference to each of the three. It must be
  // called with an error set, otherwise the returned object would be null.
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  // The indicator may hold a class with a bare value; normalising makes `value` a real exception
  // instance, which is all the caller receives.
  PyErr_NormalizeException(&type, &value, &traceback);
  // The traceback was fetched separately, so it has to be attached to the instance before its own
  // reference is dropped.
  if (traceback != nullptr && value != nullptr) PyException_SetTraceback(value, traceback);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  return py::reinterpret_steal<py::object>(value);
}

// A message as a str; the rare byte that is not UTF-8 (an engine text) shows as U+FFFD
// rather than replacing the real error with a decoding error.
py::object message_str(std::string_view message) {
  // The length is passed explicitly, so a message containing a NUL byte is not cut short.
  PyObject* text =
      PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
  if (text == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(text);
}

// Calls the class with the message; a failing call yields the exception it raised.
py::object instantiate(ExceptionClass which, std::string_view message) {
  py::object text = message_str(message);
  PyObject* instance = PyObject_CallOneArg(exception_class(which).ptr(), text.ptr());
  // The caller may thus receive an exception of another class, such as MemoryError, and has to
  // check the type before treating it as the one asked for.
  if (instance == nullptr) return fetch_raised();
  return py::reinterpret_steal<py::object>(instance);
}

// Sets one attribute; true on success. Failures are discarded (invariant (2)).
template <class MakeValue>
bool try_set(py::handle target, const char* name, MakeValue make_value) {
  // make_value runs inside the try, so a value that cannot be converted is treated just like an
  // attribute that cannot be set: the attribute is missing and the main error survives.
  try {
    py::object value = make_value();
    if (PyObject_SetAttrString(target.ptr(), name, value.ptr()) == 0) return true;
    // A failed call leaves its error pending, and that must be cleared before the next Python
    // call.
    PyErr_Clear();
  } catch (const py::error_already_set&) {
    // the indicator was taken into the exception object and goes with it
  } catch (const py::builtin_exception&) {
  }
  return false;
}

py::object attribute_value(const std::string& text) {
  return py_text(text);
}
py::object attribute_value(const std::optional<std::string>& text) {
  return py_optional_text(text);
}
py::object attribute_value(Duration span) {
  return duration_to_timedelta(span);
}
template <class Number>
requires std::is_arithmetic_v<Number> py::object attribute_value(Number number) {
  // bool has to be tested first: it counts as an unsigned arithmetic type, so it would otherwise
  // reach the last branch and show as 0 or 1 instead of False or True.
  if constexpr (std::is_same_v<Number, bool>) {
    return py::bool_(number);
  } else if constexpr (std::is_floating_point_v<Number>) {
    return py::float_(number);
  } else if constexpr (std::is_signed_v<Number>) {
    return py::reinterpret_steal<py::object>(PyLong_FromLongLong(number));
  } else {
    // Kept apart from the signed case so that values above 2^63 - 1 do not turn negative.
    return py::reinterpret_steal<py::object>(PyLong_FromUnsignedLongLong(number));
  }
}

// Sets a variant's attributes in order, stopping at the first failure.
class AttributeWriter {
 public:
  // The handle is borrowed, so whoever creates the writer must keep the exception alive while it
  // is in use.
  explicit AttributeWriter(py::handle target) : target_(target) {}

  template <class Value>
  AttributeWriter& set(const char* name, const Value& value) {
    // Once a set fails, the rest of the chain does nothing. If the second of three attributes
    // fails, the exception carries the first only.
    if (ok_) ok_ = try_set(target_, name, [&] { return attribute_value(value); });
    return *this;
  }

 private:
  py::handle target_;
  bool ok_ = true;
};

// One overload per variant: the mapping table's attribute column.
void set_fields(AttributeWriter&, const errors::Engine&) {}
// The strings given to `set` are attribute names seen by Python code, so renaming one changes the
// interface even when the C++ field keeps its name.
void set_fields(AttributeWriter& w, const errors::Migration& e) {
  w.set("to", e.to).set("reason", e.reason);
}
void set_fields(AttributeWriter& w, const errors::InvalidEdgeType& e) {
  w.set("edge_type", e.edge_type);
}
void set_fields(AttributeWriter& w, const errors::InvalidKvKey& e) {
  w.set("key", e.key);
}
void set_fields(AttributeWriter& w, const errors::InvalidDigest& e) {
  w.set("digest", e.digest);
}
void set_fields(AttributeWriter& w, const errors::BlobTooLarge& e) {
  w.set("size", e.size).set("max", e.max);
}
void set_fields(AttributeWriter& w, const errors::InvalidExtra& e) {
  w.set("id", e.id).set("reason", e.reason);
}
void set_fields(AttributeWriter& w, const errors::InvalidExtraPath& e) {
  w.set("path", e.path);
}
void set_fields(AttributeWriter& w, const errors::SingleOpenViolation& e) {
  w.set("source_id", e.source_id).set("target_id", e.target_id).set("edge_type", e.edge_type);
}
void set_fields(AttributeWriter& w, const errors::NotFound& e) {
  w.set("id", e.id);
}
void set_fields(AttributeWriter& w, const errors::DimMismatch& e) {
  w.set("got", e.got).set("expected", e.expected).set("model", e.model);
}
void set_fields(AttributeWriter& w, const errors::InvalidModelName& e) {
  w.set("model", e.model);
}
void set_fields(AttributeWriter& w, const errors::ModelNotRegistered& e) {
  w.set("model", e.model).set("table", e.table);
}
void set_fields(AttributeWriter& w, const errors::InvalidBranchId& e) {
  w.set("branch", e.branch);
}
void set_fields(AttributeWriter& w, const errors::UnknownBranch& e) {
  w.set("branch", e.branch);
}
void set_fields(AttributeWriter& w, const errors::BranchExists& e) {
  w.set("branch", e.branch);
}
void set_fields(AttributeWriter& w, const errors::BranchNotArchivable& e) {
  w.set("branch", e.branch).set("reason", e.reason);
}
void set_fields(AttributeWriter& w, const errors::BranchArchived& e) {
  // The Python attribute is `concept` although the field is concept_id; `concept` is a reserved
  // word in C++20.
  w.set("branch", e.branch).set("concept", e.concept_id);
}
void set_fields(AttributeWriter& w, const errors::ForkPrecedesParent& e) {
  w.set("branch", e.branch)
      .set("parent", e.parent)
      .set("forked_at", e.forked_at)
      .set("parent_forked_at", e.parent_forked_at);
}
void set_fields(AttributeWriter& w, const errors::CrossLineage& e) {
  w.set("id", e.id).set("held_by", e.held_by).set("attempted", e.attempted);
}
void set_fields(AttributeWriter& w, const errors::BranchMismatch& e) {
  w.set("view", e.view).set("named", e.named);
}
void set_fields(AttributeWriter& w, const errors::SubgraphTooLarge& e) {
  w.set("n", e.n).set("budget", e.budget);
}
void set_fields(AttributeWriter& w, const errors::NegativeEdgeWeight& e) {
  w.set("source_id", e.source_id).set("target_id", e.target_id).set("weight", e.weight);
}
void set_fields(AttributeWriter& w, const errors::ReplayCorrupt& e) {
  w.set("seq", e.seq).set("reason", e.reason);
}
void set_fields(AttributeWriter& w, const errors::SnapshotIncompatible& e) {
  w.set("path", e.path).set("reason", e.reason);
}
void set_fields(AttributeWriter& w, const errors::SnapshotCorrupt& e) {
  w.set("path", e.path).set("reason", e.reason);
}
void set_fields(AttributeWriter& w, const errors::SnapshotWriteFailed& e) {
  w.set("path", e.path).set("reason", e.reason);
}
void set_fields(AttributeWriter& w, const errors::PayloadVersion& e) {
  w.set("got", e.got).set("max", e.max);
}
void set_fields(AttributeWriter& w, const errors::ArchiveViolation& e) {
  w.set("table", e.table);
}
void set_fields(AttributeWriter& w, const errors::ArchiveSessionLeaked& e) {
  w.set("marker", e.marker);
}
void set_fields(AttributeWriter& w, const errors::AttributeModeUnstated& e) {
  const AsOf& as_of = e.as_of;
  std::optional<std::string> valid;
  std::optional<std::string> recorded;
  // A side the form does not use stays empty and becomes None: kValid gives a valid text and None
  // for recorded, kRecorded the reverse, and kBoth two texts.
  if (as_of.form != AsOf::Form::kRecorded) valid = as_of.valid;
  if (as_of.form != AsOf::Form::kValid) recorded = as_of.recorded;
  w.set("as_of_valid", valid).set("as_of_recorded", recorded);
}
void set_fields(AttributeWriter& w, const errors::DiagnosticConn& e) {
  w.set("path", e.path).set("reason", e.reason);
}
void set_fields(AttributeWriter& w, const errors::ArchiveWindow& e) {
  // `window` is a Duration, so overload resolution picks the timedelta conversion.
  w.set("window", e.window).set("reason", e.reason);
}
void set_fields(AttributeWriter&, const errors::HalfLifeWithoutInstant&) {}
void set_fields(AttributeWriter& w, const errors::RecordedInstantUnreachable& e) {
  w.set("ts", e.ts);
}
void set_fields(AttributeWriter& w, const errors::InvalidTimestamp& e) {
  w.set("value", e.value).set("reason", e.reason);
}
void set_fields(AttributeWriter& w, const errors::InvalidId& e) {
  w.set("id", e.id).set("reason", e.reason);
}
void set_fields(AttributeWriter& w, const errors::OverlappingInterval& e) {
  // The fields sit behind a pointer that is followed without a check, so an OverlappingInterval
  // must carry its fields when it gets here.
  const errors::OverlappingIntervalFields& f = *e.fields;
  w.set("source_id", f.source_id)
      .set("target_id", f.target_id)
      .set("edge_type", f.edge_type)
      .set("valid_from", f.valid_from)
      .set("valid_to", f.valid_to)
      .set("existing_from", f.existing_from)
      .set("existing_to", f.existing_to)
      .set("within_batch", f.within_batch);
}
void set_fields(AttributeWriter& w, const errors::CurrentDrift& e) {
  w.set("n", e.n);
}
void set_fields(AttributeWriter& w, const errors::RebuildFailed& e) {
  w.set("n", e.n);
}
void set_fields(AttributeWriter& w, const errors::RebuildInterrupted& e) {
  w.set("reason", e.reason);
}
void set_fields(AttributeWriter&, const errors::WriterUnavailable&) {}
void set_fields(AttributeWriter&, const errors::WriterDroppedResponder&) {}
void set_fields(AttributeWriter& w, const errors::WriterStopped& e) {
  w.set("reason", e.reason);
}
void set_fields(AttributeWriter& w, const errors::RecordedAtRegression& e) {
  w.set("got", e.got).set("had", e.had);
}
void set_fields(AttributeWriter& w, const errors::FutureRecordedAt& e) {
  w.set("stamp", e.stamp).set("limit", e.limit);
}
void set_fields(AttributeWriter&, const errors::BulkCancelled&) {}

// Holds the interpreter lock for a scope, taking it only when this thread lacks it.
class GilHold {
 public:
  // The returned state records whether the thread already held the lock. It must go back to the
  // matching release on the same thread, which is why the class cannot be copied.
  GilHold() : state_(PyGILState_Ensure()) {}
  ~GilHold() { PyGILState_Release(state_); }
  GilHold(const GilHold&) = delete;
  GilHold& operator=(const GilHold&) = delete;

 private:
  PyGILState_STATE state_;
};

// A deferred-class error with its message and `written` = None.
py::object fixed_error(ExceptionClass which, std::string_view message) {
  py::object exception = instantiate(which, message);
  // Set even where no count applies, so Python code can read `written` on these errors without
  // testing for the attribute.
  try_set(exception, "written", [] { return py::none(); });
  return exception;
}

}  // namespace

// Needs the interpreter lock. Creates the instance from the error's kind and message, then adds
// `written` and the variant's own attributes; failing to set an attribute does not replace the
// error.
py::object map_db_error(DbError error) {
  const std::string message = error.message();
  py::object exception = instantiate(exception_class_for(error.kind()), message);
  // Tells the wanted instance from whatever a failing class call raised; the latter is passed on
  // without the variant's attributes.
  if (!PyObject_TypeCheck(exception.ptr(),
                          reinterpret_cast<PyTypeObject*>(
                              exception_class(exception_class_for(error.kind())).ptr()))) {
    return exception;  // the class call failed; this is what it raised
  }
  // None is the default for every mapped error; bulk_write_error overwrites it with a count
  // afterwards.
  try_set(exception, "written", [] { return py::none(); });
  AttributeWriter writer(exception);
  // The visit must compile for each alternative of the variant, so a new DbError variant needs a
  // set_fields overload, even an empty one.
  std::visit([&writer](const auto& variant) { set_fields(writer, variant); }, error.variant());
  return exception;
}

void raise_exception(py::object exception) {
  // Passing the instance along with its own type makes Python raise this very object, with the
  // attributes already set on it.
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.ptr())), exception.ptr());
  // The constructor of error_already_set takes the error over from the indicator, so the indicator
  // has to be set first.
  throw py::error_already_set();
}

void raise_db_error(DbError error) {
  raise_exception(map_db_error(std::move(error)));
}

PendingError::~PendingError() {
  // The pointer is null once take() has handed the exception over, and then there is no reference
  // to drop.
  if (exception_ == nullptr) return;
  // A thread that takes the lock while the interpreter shuts down would be stopped
  // inside C++; leaking one exception object then is the lesser harm.
  if (_Py_IsFinalizing()) return;
  // The object may be destroyed on a thread that lacks the interpreter lock, and dropping a
  // reference requires it.
  GilHold hold;
  Py_DECREF(exception_);
}

void PendingError::raise() && {
  raise_exception(std::move(*this).take());
}

py::object PendingError::take() && {
  // The single reference moves to the returned object and null stays behind; without the exchange
  // the destructor would drop the same reference again.
  return py::reinterpret_steal<py::object>(std::exchange(exception_, nullptr));
}

PendingError map_db_error_with_gil(DbError error) {
  // Declared first so that it is released last: the temporary Python objects of the mapping are
  // gone before the lock is given back.
  GilHold hold;
  return PendingError(map_db_error(std::move(error)));
}

PendingError bulk_write_error(DbError error, uint64_t written) {
  GilHold hold;
  py::object exception = map_db_error(std::move(error));
  // Replaces the None set by the mapping. A failure after 300 written rows thus reaches Python
  // with `written` equal to 300.
  try_set(exception, "written", [written] { return attribute_value(written); });
  return PendingError(std::move(exception));
}

PendingError closed_error() {
  GilHold hold;
  return PendingError(fixed_error(
      C::KorvaneClosedError,
      "this Database is closed. Reopen it with Database.open(path); a closed handle is not "
      "reusable, because close() shut down the write actor and wrote the final snapshot."));
}

PendingError close_timeout_error(uint64_t in_flight, Duration waited) {
  // Joins both parts of the Duration: 2 seconds and 500000000 nanoseconds give 2.5, which the
  // message shows as 2.500s.
  const double seconds = static_cast<double>(waited.secs) + static_cast<double>(waited.nanos) / 1e9;
  char waited_text[64];
  std::snprintf(waited_text, sizeof waited_text, "%.3f", seconds);
  const std::string message =
      std::string("close() waited ") + waited_text + "s and " + std::to_string(in_flight) +
      " call(s) were still in flight. Nothing was cancelled: the calls are still running and "
      "the write actor is still draining. This handle is now closing -- every other method "
      "raises KorvaneClosedError from here on -- and calling close() again resumes the wait.";
  // Taken only now because the text above is pure C++ work and need not hold up other Python
  // threads.
  GilHold hold;
  py::object exception = fixed_error(C::CloseTimeoutError, message);
  try_set(exception, "in_flight", [in_flight] { return attribute_value(in_flight); });
  // Carries the unrounded seconds as a float, so it can differ from the message, which shows three
  // decimals: 2.0004 is printed as 2.000.
  try_set(exception, "waited", [seconds] { return attribute_value(seconds); });
  return PendingError(std::move(exception));
}

}  // namespace korvane::python
