// The module's functions that belong to no class and to no other part of the binding:
// engine_linked, chunk_budget_ms, estimate_bulk_hold, and the test hooks over the value
// conversions (_coerce_timestamp, _render_timestamp, _coerce_embedding). The hooks of the
// runtime, the fork flag, the error mapping and the log bridge live with those.
//
// Each is a signature, a docstring body and a function over (args, kwargs), registered
// by module.cc with add_function (registry.h).
// Threading: call with the interpreter lock held; none releases it.
// Failure: argument errors as convert/arguments.h says; the conversions' own errors.
#pragma once

#include <pybind11/pybind11.h>

#include "convert/arguments.h"

namespace korvane::python {

namespace py = pybind11;

inline constexpr auto kEngineLinked = signature("engine_linked");
extern const char* const kEngineLinkedDoc;
py::object engine_linked_function(const py::args& args, const py::kwargs& kwargs);

inline constexpr auto kChunkBudgetMs = signature("chunk_budget_ms");
extern const char* const kChunkBudgetMsDoc;
py::object chunk_budget_ms_function(const py::args& args, const py::kwargs& kwargs);

// The hold write_bulk_atomic predicts for the batch, as a timedelta. Only the number of
// edges counts.
inline constexpr auto kEstimateBulkHold = signature("estimate_bulk_hold", param("edges"));
extern const char* const kEstimateBulkHoldDoc;
py::object estimate_bulk_hold_function(const py::args& args, const py::kwargs& kwargs);

inline constexpr auto kCoerceTimestamp = signature("_coerce_timestamp", param("value", "None"));
extern const char* const kCoerceTimestampDoc;
py::object coerce_timestamp_function(const py::args& args, const py::kwargs& kwargs);

inline constexpr auto kRenderTimestamp = signature("_render_timestamp", param("canonical"));
extern const char* const kRenderTimestampDoc;
py::object render_timestamp_function(const py::args& args, const py::kwargs& kwargs);

inline constexpr auto kCoerceEmbedding = signature("_coerce_embedding", param("obj"));
extern const char* const kCoerceEmbeddingDoc;
py::object coerce_embedding_function(const py::args& args, const py::kwargs& kwargs);

}  // namespace korvane::python
