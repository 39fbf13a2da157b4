// The _korvane extension module: its definition (multi-phase initialisation with one
// execution slot) and the registrations, in their fixed order.
//
// Importing the module only creates Python objects: no thread starts, no file opens.
// Classes are built once per process and shared by every module object (registry.h).
#include <pybind11/pybind11.h>

#include <exception>

#include "bulk_hooks.h"
#include "convert/durations.h"
#include "convert/texts.h"
#include "database.h"
#include "database_class.h"
#include "error_hooks.h"
#include "error_mapping.h"
#include "errors.h"
#include "fake_clock.h"
#include "fork_guard.h"
#include "log_bridge.h"
#include "metrics_snapshot.h"
#include "module_constants.h"
#include "module_functions.h"
#include "registry.h"
#include "runtime.h"
#include "store/bulk.h"
#include "temporal/materialized_state.h"
#include "util/timestamp.h"
#include "values_blob.h"
#include "values_branch.h"
#include "values_graph.h"
#include "values_ledger.h"
#include "values_metrics.h"
#include "values_search.h"
#include "values_temporal.h"

namespace korvane::python {
namespace {

constexpr const char* kVersion = "0.19.1";

void register_module(py::module_& m) {
  py::options options;
  options.disable_function_signatures();  // docstrings carry their own text signatures
  install_panic_translator();
  install_log_bridge();
  install_exit_gate();
  install_fork_guard();

  add_name(m, "__version__", py::str(kVersion));
  add_exception_types(m);
  add_attribute_mode_class(m);
  add_ledger_value_classes(m);  // ConceptUpsert, EdgeAssertion, Annotation, Interval
  add_name(m, "OPEN", py_text(kOpen));
  add_function(m, kCoerceEmbedding, coerce_embedding_function, kCoerceEmbeddingDoc);
  add_node_attributes_class(m);
  add_subgraph_classes(m);  // NodeData, EdgeRef, Subgraph
  add_read_plan_class(m);
  add_temporal_value_classes(m);  // MaterializedState, ArchiveReport, RehydrateReport, ChainCheck
  add_name(m, "CHAIN_CHECK_SAMPLE_LIMIT", py::int_(kChainCheckSampleLimit));
  add_rebuild_report_class(m);
  add_metrics_value_classes(m);    // KindMetrics, MetricsSnapshot
  add_checkpoint_report_class(m);  // CheckpointReport
  add_name(m, "BUCKET_BOUNDS_MICROS", bucket_bounds_micros());
  add_search_value_classes(m);  // VectorHit, FilterStrategy, CostEstimate
  add_name(m, "RRF_K", py::int_(kRrfK));
  add_blob_value_classes(m);  // BlobStat
  add_name(m, "DEFAULT_MAX_BLOB_BYTES", py::int_(kDefaultMaxBlobBytes));
  add_branch_value_classes(m);  // Branch, Divergence
  add_database_class(m);
  add_cancel_token_class(m);
  add_function(m, kEngineLinked, engine_linked_function, kEngineLinkedDoc);
  add_function(m, kChunkBudgetMs, chunk_budget_ms_function, kChunkBudgetMsDoc);
  add_function(m, kEstimateBulkHold, estimate_bulk_hold_function, kEstimateBulkHoldDoc);
  add_name(m, "BULK_ATOMIC_WARN_HOLD",
           duration_to_timedelta(Duration::from_millis(kBulkAtomicWarnHold.count())));
  add_name(m, "MAX_ARCHIVE_SESSIONS", py::int_(kMaxArchiveSessions));
  add_name(m, "CHUNK_ROWS_EDGES", py::int_(kChunkRowsEdges));
  add_name(m, "CHUNK_ROWS_CONCEPTS", py::int_(kChunkRowsConcepts));
  add_name(m, "CHUNK_ROWS_ANNOTATIONS", py::int_(kChunkRowsAnnotations));
  add_name(m, "CHUNK_ROWS_EMBEDDINGS", py::int_(kChunkRowsEmbeddings));
  add_function(m, kBlockForTesting, block_for_testing_function, kBlockForTestingDoc);
  add_function(m, kMarkForked, mark_forked_function, kMarkForkedDoc);
  add_fake_clock_class(m);
  add_function(m, kDbErrorVariants, db_error_variants_function, kDbErrorVariantsDoc);
  add_function(m, kRaiseDbError, raise_db_error_function, kRaiseDbErrorDoc);
  add_function(m, kCoerceTimestamp, coerce_timestamp_function, kCoerceTimestampDoc);
  add_function(m, kRenderTimestamp, render_timestamp_function, kRenderTimestampDoc);

  // Test hooks of the log bridge; deliberately not part of __all__.
  m.attr("_log_for_testing") =
      py::cpp_function(log_for_testing_function, py::name("_log_for_testing"), py::scope(m));
  m.attr("_hold_log_lock_for_testing") = py::cpp_function(
      hold_log_lock_for_testing_function, py::name("_hold_log_lock_for_testing"), py::scope(m));
}

int korvane_module_exec(PyObject* module) {
  if (!PyModule_Check(module)) {
    PyErr_Format(PyExc_TypeError, "expected a module object, got %s", Py_TYPE(module)->tp_name);
    return -1;
  }
  try {
    py::detail::get_internals();
    py::module_ m = py::reinterpret_borrow<py::module_>(module);
    register_module(m);
    return 0;
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (const py::builtin_exception& e) {
    e.set_error();
  } catch (const std::exception& e) {
    set_panic_error(e.what());
  }
  return -1;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&korvane_module_exec)},
    {0, nullptr},
};

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT,
    "_korvane",    // m_name
    "",            // m_doc
    0,             // m_size: no module state
    nullptr,       // m_methods: every function is added by the slot
    module_slots,  // m_slots
    nullptr,       // m_traverse
    nullptr,       // m_clear
    nullptr,       // m_free
};

}  // namespace
}  // namespace korvane::python

PyMODINIT_FUNC PyInit__korvane() {
  return PyModuleDef_Init(&korvane::python::module_definition);
}
