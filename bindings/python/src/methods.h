// The methods of the store's operations on the Database class, one file per family:
// methods_ledger.cc (ledger writes), methods_temporal.cc (temporal reads and checks),
// methods_maintenance.cc (maintenance and metrics), methods_diagnostics.cc (checkpoint,
// extra-field indexes and the diagnostic queries), methods_kv_blob.cc (the key-value
// store and the blobs), methods_branch.cc (lineages), methods_embedding.cc (the embedding
// model registry), methods_bulk.cc (the chunked bulk loads), methods_graph.cc (the
// traversals and subgraph loading), methods_search.cc (the searches), methods_archive.cc
// (the cold archive).
//
// Every wrapper has one shape, in this order:
//  1. its Signature, declared once above it (the docstring's text signature and the
//     matching both come from it, convert/arguments.h);
//  2. bind<kSignature>(args, kwargs): every argument error of the matching;
//  3. the conversions, by parameter name, with the interpreter lock held: every other
//     argument error comes before any check of the guarded call;
//  4. one guarded core call, self.with_handle(...), unwrapped (database_class.h);
//  5. the result converted to Python.
// A method without parameters takes no args and kwargs (pybind11 refuses an argument
// with its own text) but still declares its Signature, for the docstring.
// Threading: defined at import with the interpreter lock held; each wrapper releases it
// only inside the guarded call.
// Failure: argument errors as convert/arguments.h says; every refusal of the guarded
// call through its exception (runtime.h).
#pragma once

#include "database_class.h"

namespace korvane::python {

// Adds assert_edge, retire_edge, upsert_concept and write_bulk_atomic.
void def_ledger_methods(DatabaseClass& cls);

// Adds reconstruct, verify_snapshot_chain and verify_last_link.
void def_temporal_methods(DatabaseClass& cls);

// Adds analyze, optimize, rebuild_fts, metrics, audit_current, rebuild_current and
// rebuild_current_chunked.
void def_maintenance_methods(DatabaseClass& cls);

// Adds checkpoint, register_extra_index, diagnostic_query and explain.
void def_diagnostic_methods(DatabaseClass& cls);
// Adds kv_put, kv_get, kv_delete, kv_scan, blob_put, blob_get and blob_stat.
void def_kv_blob_methods(DatabaseClass& cls);
// Adds fork, branches, ancestry and diff.
void def_branch_methods(DatabaseClass& cls);
// Adds register_model, registered_models, declared_dimension, upsert_embeddings and
// bulk_embeddings.
void def_embedding_methods(DatabaseClass& cls);
// Adds search_vector, keyword_search, hybrid_search and search_filtered.
void def_search_methods(DatabaseClass& cls);
// Adds bulk_import, bulk_import_deferred, write_concepts and write_analytics_annotations.
void def_bulk_methods(DatabaseClass& cls);
// Adds traverse_ids, traverse_ids_explained, traverse and load_subgraph.
void def_graph_methods(DatabaseClass& cls);
// Adds archive, archive_windowed, archive_branch and rehydrate.
void def_archive_methods(DatabaseClass& cls);

}  // namespace korvane::python
