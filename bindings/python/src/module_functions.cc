// The module's own functions (module_functions.h).
#include "module_functions.h"

#include <filesystem>
#include <string>
#include <vector>

#include "convert/durations.h"
#include "convert/embeddings.h"
#include "convert/texts.h"
#include "convert/timestamps.h"
#include "database.h"
#include "metrics_snapshot.h"
#include "values_ledger.h"

namespace korvane::python {

// ---- engine_linked ----

const char* const kEngineLinkedDoc =
    "Whether the libSQL engine is actually bound into this extension. Always True for a "
    "module that imported: the engine is linked in with the core's open.";

py::object engine_linked_function(const py::args& args, const py::kwargs& kwargs) {
  // The result is dropped because no argument is read; the call is kept so that arguments which do
  // not fit the signature are still refused. chunk_budget_ms_function does the same.
  bind<kEngineLinked>(args, kwargs);
  // Taking the address (never calling it) makes the linker keep the core's open, and
  // with it the storage engine, in this module.
  auto(*volatile open)(const std::filesystem::path&) = &Database::open;
  // Reading the volatile pointer forces a real load, so the compiler cannot fold the test to true
  // and discard the address that keeps the engine linked.
  return py::bool_(open != nullptr);
}

// ---- chunk_budget_ms ----

const char* const kChunkBudgetMsDoc =
    "The chunk budget the write actor holds itself to, in milliseconds. Chunked bulk writes "
    "size their chunks so that each holds the write connection for about this long.";

py::object chunk_budget_ms_function(const py::args& args, const py::kwargs& kwargs) {
  bind<kChunkBudgetMs>(args, kwargs);
  // The bare count is returned without conversion, so the documented milliseconds hold only while
  // kChunkBudget is a duration in milliseconds.
  return py::int_(kChunkBudget.count());
}

// ---- estimate_bulk_hold ----

const char* const kEstimateBulkHoldDoc =
    "How long `write_bulk_atomic` will hold the write actor for this batch.\n\n"
    "`edges` is a sequence of EdgeAssertion; only their number counts. Above "
    "BULK_ATOMIC_WARN_HOLD, write_bulk_atomic logs a warning before it queues the batch: "
    "every other writer waits that long. Touches no database.";

py::object estimate_bulk_hold_function(const py::args& args, const py::kwargs& kwargs) {
  const auto a = bind<kEstimateBulkHold>(args, kwargs);
  uint64_t count = 0;
  // The callback ignores the item and only counts, yet each one still passes through for_each as
  // an EdgeAssertion, so a sequence holding something else is refused rather than counted. Three
  // edges give bulk_hold_estimate(3), and an empty sequence gives bulk_hold_estimate(0).
  a.for_each<PyEdgeAssertion>("edges", "korvane.EdgeAssertion",
                              [&count](const PyEdgeAssertion&) { ++count; });
  return duration_to_timedelta(bulk_hold_estimate(count));
}

// ---- test hooks over the conversions ----

const char* const kCoerceTimestampDoc =
    "The inbound half of the instant conversion: the canonical text the store would keep for "
    "`value`, which is a canonical timestamp string, an aware datetime, or None for the open "
    "end. Exists so that the conversion can be tested on its own.";

// None is a valid input and yields the open end's text, so the result is a str in that case too.
py::object coerce_timestamp_function(const py::args& args, const py::kwargs& kwargs) {
  const auto a = bind<kCoerceTimestamp>(args, kwargs);
  return py_text(coerce_timestamp(a.get("value")));
}

const char* const kRenderTimestampDoc =
    "The outbound half of the instant conversion: the aware UTC datetime a stored canonical "
    "text stands for, or None for the open end. Exists so that the conversion can be tested on "
    "its own.";

// The mirror of coerce_timestamp_function: here the open end goes in as its canonical text and
// comes out as None. The argument itself must be a str, so None is not accepted as input.
py::object render_timestamp_function(const py::args& args, const py::kwargs& kwargs) {
  const auto a = bind<kRenderTimestamp>(args, kwargs);
  return render_timestamp(a.str("canonical"));
}

const char* const kCoerceEmbeddingDoc =
    "The embedding conversion: packed little-endian float32 bytes, a one-dimensional buffer of "
    "float32 or float64 items (a NumPy array, read in place), or any sequence of numbers, as "
    "the list of float32 values the store would keep (each widened back to a float). Exists "
    "so that the conversion can be tested on its own.";

// Shows the conversion alone: the finiteness check that the search methods add after
// coerce_embedding is not made here.
py::object coerce_embedding_function(const py::args& args, const py::kwargs& kwargs) {
  const auto a = bind<kCoerceEmbedding>(args, kwargs);
  const std::vector<float> values = coerce_embedding(a.get("obj"));
  // Filled through the list's own slots: the generic item assignment would cost as much
  // as the conversion it shows.
  py::list out(values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    // Widening to double is exact, so the caller sees the float32 value that was kept, not the
    // number passed in: 0.1 comes back as 0.10000000149011612.
    PyObject* number = PyFloat_FromDouble(static_cast<double>(values[i]));
    // Throwing here is sound with the list half filled: its destructor releases the floats already
    // stored and skips the slots that are still null.
    if (number == nullptr) throw py::error_already_set();
    // The macro takes over the reference to `number`, so it must not be released here. It also
    // does not release what the slot held before, which is right only because each slot of the new
    // list is filled once.
    PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), number);
  }
  return out;
}

}  // namespace korvane::python
