"""Every public name of the package, in its fixed order, and every member each class owes.

The tables are written out here on purpose: a test that read them from the module would
agree with whatever the module happens to register.
"""

import korvane

EXCEPTIONS = [
    "KorvaneError", "KorvaneClosedError", "CloseTimeoutError", "IntegrityError",
    "ValidationError", "VectorError", "TemporalError", "WriterError", "BudgetError",
    "EngineError", "MigrationError", "NotFoundError", "DiagnosticConnError",
    "BulkCancelledError", "OverlappingIntervalError", "SingleOpenViolationError",
    "NegativeEdgeWeightError", "CurrentDriftError", "RebuildFailedError",
    "RebuildInterruptedError", "RecordedAtRegressionError", "FutureRecordedAtError",
    "ArchiveSessionLeakedError", "InvalidEdgeTypeError", "InvalidKvKeyError",
    "InvalidDigestError", "InvalidExtraError", "InvalidExtraPathError", "InvalidIdError",
    "InvalidTimestampError", "InvalidModelNameError", "InvalidBranchIdError",
    "AttributeModeUnstatedError", "HalfLifeWithoutInstantError", "DimMismatchError",
    "ModelNotRegisteredError", "ReplayCorruptError", "SnapshotIncompatibleError",
    "SnapshotCorruptError", "SnapshotWriteFailedError", "PayloadVersionError",
    "ArchiveViolationError", "ArchiveWindowError", "RecordedInstantUnreachableError",
    "BranchError", "UnknownBranchError", "BranchExistsError", "BranchNotArchivableError",
    "BranchArchivedError", "ForkPrecedesParentError", "CrossLineageError",
    "BranchMismatchError", "WriterUnavailableError", "WriterDroppedResponderError",
    "WriterStoppedError", "SubgraphTooLargeError", "BlobTooLargeError",
]

ALL = ["__version__", *EXCEPTIONS,
       "AttributeMode", "ConceptUpsert", "EdgeAssertion", "Annotation", "Interval", "OPEN",
       "_coerce_embedding",
       "NodeAttributes", "NodeData", "EdgeRef", "Subgraph", "ReadPlan",
       "MaterializedState", "ArchiveReport", "RehydrateReport", "ChainCheck",
       "CHAIN_CHECK_SAMPLE_LIMIT",
       "RebuildReport", "KindMetrics", "MetricsSnapshot", "CheckpointReport",
       "BUCKET_BOUNDS_MICROS",
       "VectorHit", "FilterStrategy", "CostEstimate", "RRF_K",
       "BlobStat", "DEFAULT_MAX_BLOB_BYTES",
       "Branch", "Divergence", "Database", "CancelToken",
       "engine_linked", "chunk_budget_ms", "estimate_bulk_hold",
       "BULK_ATOMIC_WARN_HOLD", "MAX_ARCHIVE_SESSIONS", "CHUNK_ROWS_EDGES",
       "CHUNK_ROWS_CONCEPTS", "CHUNK_ROWS_ANNOTATIONS", "CHUNK_ROWS_EMBEDDINGS",
       "_block_for_testing", "_mark_forked", "_FakeClock",
       "_db_error_variants", "_raise_db_error", "_coerce_timestamp", "_render_timestamp"]

# Traversal and search keywords shared by several Database methods.
_WALK = ("*, max_depth=2, edge_types=None, min_weight=0.0, as_of_valid=None, "
         "as_of_recorded=None, branch=None, limit=None, now=None")
_LOAD = "*, progress=None, cancel=None"

# Class -> member -> text signature; None marks a getter, an enumeration member or a
# protocol method, which has none. "__init__" is the class's own constructor signature.
MEMBERS = {
    "Database": {
        # lifecycle
        "open": ("(path, *, snapshot_every_entries=..., snapshot_poll_seconds=5.0, "
                 "wal_autocheckpoint=None, writer_cache_size=None, reader_cache_size=None, "
                 "future_stamps=None, max_blob_bytes=None)"),
        "_open_with_clock": "(path, clock, *, snapshot_every_entries=..., snapshot_poll_seconds=5.0)",
        "close": "($self, timeout=None)",
        "__enter__": "($self)",
        "__exit__": "($self, exc_type=None, exc_value=None, traceback=None)",
        "path": None, "is_closing": None, "in_flight": None, "is_closed": None,
        "archive_path": None, "snapshots_dir": None, "schema_version": None,
        # chunked loads
        "bulk_import": f"($self, edges, {_LOAD})",
        "bulk_import_deferred": f"($self, edges, {_LOAD})",
        "write_concepts": f"($self, concepts, {_LOAD})",
        "write_analytics_annotations": f"($self, annotations, {_LOAD})",
        "upsert_embeddings": f"($self, model, rows, {_LOAD})",
        "bulk_embeddings": f"($self, model, rows, {_LOAD})",
        # ledger writes
        "assert_edge": "($self, edge)",
        "retire_edge": "($self, source, target, edge_type, valid_from, valid_to, *, branch=None)",
        "upsert_concept": "($self, concept)",
        "write_bulk_atomic": "($self, edges)",
        # temporal reads and archive
        "reconstruct": "($self, ts)",
        "reconstruct_on": "($self, ts, branch)",
        "edges": "($self, plan)",
        "query_as_of_edges": "($self, ts=None, *, branch=None)",
        "verify_snapshot_chain": "($self, ts)",
        "verify_last_link": "($self)",
        "archive": "($self, cutoff)",
        "archive_windowed": "($self, cutoff, window)",
        "archive_branch": "($self, branch)",
        "rehydrate": "($self, ids)",
        # branches, key-value store, blobs
        "fork": '($self, name, frm="main")',
        "branches": "($self)",
        "ancestry": "($self, branch)",
        "diff": "($self, a, b)",
        "kv_put": "($self, key, value)",
        "kv_get": "($self, key)",
        "kv_delete": "($self, key)",
        "kv_scan": "($self, prefix, limit)",
        "blob_put": "($self, data)",
        "blob_get": "($self, sha256)",
        "blob_stat": "($self, sha256)",
        "register_extra_index": "($self, path)",
        # traversal and subgraph loading
        "traverse_ids": f"($self, start_node, {_WALK})",
        "traverse_ids_explained": f"($self, start_node, {_WALK})",
        "traverse": ("($self, start_node, *, max_depth=2, edge_types=None, min_weight=0.0, "
                     "attribute_mode=None, as_of_valid=None, as_of_recorded=None, branch=None, "
                     "limit=None, now=None)"),
        "load_subgraph": ("($self, start_node, max_hops, byte_budget, *, edge_types=None, "
                          "min_weight=None, as_of_valid=None, as_of_recorded=None, branch=None, "
                          "now=None, content=False, extra=False, attribute_mode=None)"),
        # embeddings and search
        "register_model": "($self, model, dim)",
        "registered_models": "($self)",
        "declared_dimension": "($self, model)",
        "search_vector": "($self, model, query, *, top_k=10, as_of_valid=None, half_life=None)",
        "keyword_search": ("($self, query, *, top_k=10, raw=False, as_of_valid=None, "
                           "half_life=None)"),
        "hybrid_search": ("($self, model, query_text, query_vector, *, top_k=10, depth=None, "
                          "rrf_k=None, raw=False, as_of_valid=None, half_life=None)"),
        "search_filtered": ("($self, model, query, start_node, *, max_depth=2, edge_types=None, "
                            "min_weight=0.0, top_k=10, byte_budget=None, probe_cap=None, "
                            "strategy=None, now=None, as_of_valid=None, branch=None)"),
        # maintenance, diagnostics, metrics
        "analyze": "($self)", "optimize": "($self)", "checkpoint": "($self)",
        "rebuild_fts": "($self)", "rebuild_current": "($self)",
        "rebuild_current_chunked": "($self)", "audit_current": "($self)",
        "metrics": "($self)",
        "diagnostic_query": "($self, sql, params=None)",
        "explain": "($self, sql)",
    },
    "Interval": {
        "__init__": "(valid_from, valid_to=None)",
        "valid_from": None, "valid_to": None,
        "is_open": "($self)", "contains": "($self, ts)", "overlaps": "($self, other)",
    },
    "EdgeAssertion": {
        "__init__": ("(source, target, edge_type, *, valid_from, valid_to=None, weight=1.0, "
                     "properties=..., branch=None)"),
        **dict.fromkeys(["branch", "source", "target", "edge_type", "weight", "properties",
                         "valid_from", "valid_to"]),
        "on_branch": "($self, branch)", "interval": "($self)",
    },
    "ConceptUpsert": {
        "__init__": ("(id, title, *, valid_from, content=..., embedding_model=None, "
                     "valid_to=None, retired=False, branch=None, extra=None)"),
        **dict.fromkeys(["branch", "id", "title", "content", "embedding_model", "extra",
                         "retired", "valid_from", "valid_to"]),
        "on_branch": "($self, branch)",
    },
    "Annotation": {"__init__": "(concept_id, label, value)",
                   "concept_id": None, "label": None, "value": None},
    "AttributeMode": dict.fromkeys(["CURRENT", "AT_TIME", "OMIT", "__int__"]),
    "NodeAttributes": dict.fromkeys(["id", "title", "content", "embedding_model", "extra"]),
    "NodeData": dict.fromkeys(["title", "content", "embedding_model", "extra", "valid_from",
                               "valid_to"]),
    "EdgeRef": dict.fromkeys(["node", "edge_type", "weight", "valid_from", "valid_to"]),
    "Subgraph": {
        "__len__": None, "__contains__": None, "__iter__": None,
        "node": "($self, node)", "out_edges": "($self, node)", "in_edges": "($self, node)",
        "degree": "($self, node)", "weighted_degree": "($self, node)",
        "total_weight": "($self)", "edge_count": "($self)", "estimated_bytes": "($self)",
        "is_closed": "($self)", "to_dict": "($self)", "dijkstra": "($self, start)",
        "astar": "($self, start, goal, heuristic=None)", "scc": "($self)",
        "k_core": "($self, k)", "modularity": "($self, communities)", "louvain": "($self)",
    },
    "MaterializedState": dict.fromkeys(["timestamp", "seq_anchor", "concepts", "edges",
                                        "predates_recorded_history"]),
    "ChainCheck": {
        **dict.fromkeys(["timestamp", "composed_anchor", "folded_anchor", "composed_concepts",
                         "folded_concepts", "composed_edges", "folded_edges",
                         "concept_disagreements", "edge_disagreements", "truncated"]),
        "diverged": "($self)",
    },
    "ArchiveReport": dict.fromkeys(["links_archived", "concepts_archived",
                                    "log_entries_archived", "horizon", "blobs_archived",
                                    "blobs_restored", "blob_scan_bytes"]),
    "RehydrateReport": dict.fromkeys(["concepts_rehydrated", "rowids_reassigned"]),
    "ReadPlan": {"__init__": "(*, branch=None, valid=None, recorded=None, limit=None)",
                 "branch": None, "valid": None, "recorded": None, "limit": None},
    "Branch": dict.fromkeys(["id", "parent", "forked_at", "created_at", "is_main"]),
    "Divergence": dict.fromkeys(["source_id", "target_id", "edge_type", "valid_from",
                                 "valid_to", "weight", "branch_id"]),
    "BlobStat": dict.fromkeys(["sha256", "size", "put_at", "location"]),
    "VectorHit": dict.fromkeys(["concept_id", "score", "vector_rank", "keyword_rank"]),
    "CostEstimate": dict.fromkeys(["strategy", "candidates", "candidates_capped",
                                   "post_filter_bytes", "pre_filter_bytes", "k_prime"]),
    "FilterStrategy": dict.fromkeys(["POST_FILTER", "PRE_FILTER_CTE", "__int__"]),
    "RebuildReport": dict.fromkeys(["rows_rebuilt", "drift_after"]),
    "KindMetrics": dict.fromkeys(["kind", "turns", "over_budget", "mean", "longest",
                                  "buckets"]),
    "MetricsSnapshot": {
        "violations": "($self)", "exempt_costs": "($self)",
        **dict.fromkeys(["kinds", "turns", "longest", "depth_samples", "high_depth_mean",
                         "high_depth_max", "low_depth_mean", "low_depth_max",
                         "low_starved_turns", "low_starved_run_max"]),
    },
    "CheckpointReport": {"busy": None, "log_frames": None, "checkpointed_frames": None,
                         "is_complete": "($self)"},
    "CancelToken": {"__init__": "()", "cancel": "($self)", "cancelled": None},
    "_FakeClock": {"__init__": "(initial)", "peek": "($self)", "advance": "($self, by)"},
}


def test_all_holds_the_names_in_their_fixed_order():
    assert len(ALL) == 106 and len(set(ALL)) == 106
    assert len(EXCEPTIONS) == 57
    assert korvane.__all__ == ALL


def test_every_class_has_every_member_it_owes():
    assert {name for name in ALL if isinstance(getattr(korvane, name), type)
            and not issubclass(getattr(korvane, name), BaseException)} == set(MEMBERS)
    faults = []
    for cls_name, members in MEMBERS.items():
        cls = getattr(korvane, cls_name)
        for member, signature in members.items():
            if member == "__init__":
                got = cls.__text_signature__
            elif member not in cls.__dict__:
                faults.append(f"{cls_name}.{member} is missing")
                continue
            else:
                raw = cls.__dict__[member]
                got = getattr(getattr(raw, "__func__", raw), "__text_signature__", None)
            if signature is not None and got != signature:
                faults.append(f"{cls_name}.{member} has the signature {got!r}, not {signature!r}")
    assert not faults, "\n".join(faults)


def test_classes_without_a_constructor_publish_no_signature():
    # Only the seven constructible classes carry a text signature; a signature on any
    # other would tell editors and stubs it can be called.
    constructible = {name for name, members in MEMBERS.items() if "__init__" in members}
    assert constructible == {"Interval", "EdgeAssertion", "ConceptUpsert", "Annotation",
                             "ReadPlan", "CancelToken", "_FakeClock"}
    for name in set(MEMBERS) - constructible:
        assert getattr(korvane, name).__text_signature__ is None, name


# The first sentence each class's docstring opens with (help() and editors show it).
FIRST_SENTENCES = {
    "BlobStat": "What the store knows about one blob, without its bytes.",
    "ReadPlan": "The lineage, the two instants, and the ceiling a read is taken under.",
    "Subgraph": "A loaded neighbourhood: nodes, and adjacency in both directions.",
    "NodeAttributes": "A node's attributes as a traversal hydrated them.",
    "EdgeRef": "One end of an edge in an adjacency list.",
    "Interval": "A half-open valid-time interval `[valid_from, valid_to)`.",
    "Annotation": "One derived analytics result for one concept (§5.4, D-041).",
    "AttributeMode": "Which text a temporal traversal should return (T3.2, D-085).",
    "ConceptUpsert": "A concept assertion: the payload of an upsert.",
    "EdgeAssertion": "An edge assertion: the payload of assert / retire / re-assert.",
    "Divergence": "One row of `a`'s belief that `b` does not share (§15.4, W12.11).",
    "Branch": "One lineage: its name, its parent, and where it was cut.",
    "VectorHit": "One hit from a vector or hybrid search.",
    "CostEstimate": "The planner's decision, with the arithmetic that produced it (D-007).",
    "FilterStrategy": "Which way `search_filtered` combined the vector index and the traversal.",
    "KindMetrics": "One command kind's hold-time statistics.",
    "RebuildReport": "What a rebuild of `links_current` did, and what it left behind.",
    "MetricsSnapshot": "What the write actor held the write connection for (§5.10, D-079).",
    "CheckpointReport": "What a `checkpoint()` did (W6.4, D-156).",
    "Database": "A Korvane ledger handle.",
    "CancelToken": "A flag another thread can raise to stop a running bulk write (0.13.8, W7.6).",
    "ChainCheck": "Whether snapshot composition agrees with a fold from genesis (D-092).",
    "ArchiveReport": "What one archive session moved to cold storage.",
    "RehydrateReport": "What one rehydration moved back out of cold storage (0.9.0, C3, D-131).",
    "MaterializedState": "The world as believed at an instant (§5.5).",
}


def test_class_docstrings_open_with_their_first_sentence():
    wrong = {name: (getattr(korvane, name).__doc__ or "")[:len(first) + 20]
             for name, first in FIRST_SENTENCES.items()
             if not (getattr(korvane, name).__doc__ or "").startswith(first)}
    assert wrong == {}
