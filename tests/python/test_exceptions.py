"""The exception hierarchy and the mapping of core errors onto it."""

import datetime

import pytest

import _korvane
import korvane

# (class, base, first paragraph of the docstring), in registration order.
HIERARCHY = [
    ("KorvaneError", "Exception", "Base class for every error raised by Korvane."),
    ("KorvaneClosedError", "KorvaneError",
     "A method was called on a Database that has already been closed."),
    ("CloseTimeoutError", "KorvaneError",
     "`close(timeout=...)` gave up waiting for the calls already in flight (0.15.23)."),
    ("IntegrityError", "KorvaneError",
     "The ledger's own invariants were violated, or found to be violated."),
    ("ValidationError", "KorvaneError", "A value handed to the ledger is not one it can accept."),
    ("VectorError", "KorvaneError", "An embedding or embedding model problem."),
    ("TemporalError", "KorvaneError",
     "A problem in the transaction-time machinery: replay, snapshots, archive."),
    ("WriterError", "KorvaneError", "The single write actor is not able to serve this handle."),
    ("BudgetError", "KorvaneError",
     "An explicit budget was exceeded. Distinct from a failure: the operation was refused "
     "before it cost what it would have cost."),
    ("EngineError", "KorvaneError", "libSQL reported an error."),
    ("MigrationError", "KorvaneError", "A schema migration failed. Attributes: `to`, `reason`."),
    ("NotFoundError", "KorvaneError", "A node does not exist. Attribute: `id`."),
    ("DiagnosticConnError", "KorvaneError",
     "A read-only diagnostic connection could not be opened. Attributes: `path`, `reason`."),
    ("BulkCancelledError", "KorvaneError",
     "A chunked bulk write stopped because a `CancelToken` handed to it was cancelled "
     "(0.13.8)."),
    ("OverlappingIntervalError", "IntegrityError",
     "Two valid-time intervals for one relationship claim the same instant."),
    ("SingleOpenViolationError", "IntegrityError",
     "The relationship already has an open interval; retire it first. Attributes: "
     "`source_id`, `target_id`, `edge_type`."),
    ("NegativeEdgeWeightError", "IntegrityError",
     "An edge weight shortest-path analytics cannot use. Attributes: `source_id`, "
     "`target_id`, `weight`."),
    ("CurrentDriftError", "IntegrityError",
     "The materialized current-belief table diverges from the ledger. Attribute: `n`."),
    ("RebuildFailedError", "IntegrityError",
     "A rebuild ran and did not repair the drift. Attribute: `n`."),
    ("RebuildInterruptedError", "IntegrityError",
     "A chunked rebuild was abandoned before it could be swapped in. Attribute: `reason`."),
    ("RecordedAtRegressionError", "IntegrityError",
     "A concept update carried a `recorded_at` that does not advance. Attributes: `got`, "
     "`had`."),
    ("FutureRecordedAtError", "IntegrityError",
     "The newest `recorded_at` in the database is from the future, so opening would inherit "
     "it. Attributes: `stamp`, `limit`."),
    ("ArchiveSessionLeakedError", "IntegrityError",
     "The archive-session marker table is present as committed state, which disarms the "
     "three delete guards and silences the concept log-insert trigger. Attribute: `marker`."),
    ("InvalidEdgeTypeError", "ValidationError",
     "An edge type outside `[A-Za-z0-9_:.\\-]+`, longer than 64 characters, or mixing upper "
     "and lower case. Attribute: `edge_type`."),
    ("InvalidKvKeyError", "ValidationError",
     "A `kv_store` key outside `[A-Za-z0-9_:./\\-]+`, empty, or longer than 256 characters. "
     "Attribute: `key`."),
    ("InvalidDigestError", "ValidationError",
     "A blob address that is not 64 lowercase hex characters (0.19.0). Attribute: `digest`."),
    ("InvalidExtraError", "ValidationError",
     "A `concepts.extra` value that is not a JSON object, or is over the 64 KiB cap. "
     "Attributes: `id`, `reason`."),
    ("InvalidExtraPathError", "ValidationError",
     "A JSON path `register_extra_index` will not build an index over. Attribute: `path`."),
    ("InvalidIdError", "ValidationError", None),  # wording is ours
    ("InvalidTimestampError", "ValidationError",
     "A timestamp not in canonical form. Attributes: `value`, `reason`."),
    ("InvalidModelNameError", "ValidationError",
     "An embedding model name that cannot be a SQL identifier. Attribute: `model`."),
    ("InvalidBranchIdError", "ValidationError",
     "A branch name the ledger cannot accept. Attribute: `branch`."),
    ("AttributeModeUnstatedError", "ValidationError",
     "A traversal asked about the past without saying which text it wanted."),
    ("HalfLifeWithoutInstantError", "ValidationError",
     "A search asked for decay and did not say what age is measured from. No attributes."),
    ("DimMismatchError", "VectorError",
     "An embedding of the wrong length. Attributes: `got`, `expected`, `model`."),
    ("ModelNotRegisteredError", "VectorError",
     "The embedding model has no table. Attributes: `model`, `table`."),
    ("ReplayCorruptError", "TemporalError",
     "The transaction log could not be folded. Attributes: `seq`, `reason`."),
    ("SnapshotIncompatibleError", "TemporalError",
     "A snapshot this build cannot read. Attributes: `path`, `reason`."),
    ("SnapshotCorruptError", "TemporalError",
     "A damaged snapshot file. Attributes: `path`, `reason`."),
    ("SnapshotWriteFailedError", "TemporalError",
     "A snapshot that could not be written. Attributes: `path`, `reason`."),
    ("PayloadVersionError", "TemporalError",
     "A log payload version this build cannot read. Attributes: `got`, `max`."),
    ("ArchiveViolationError", "TemporalError",
     "A physical delete was attempted outside an archive session. Attribute: `table`."),
    ("ArchiveWindowError", "TemporalError",
     "An unusable archive window. Attributes: `window` (a `timedelta`), `reason`."),
    ("RecordedInstantUnreachableError", "TemporalError",
     "`as_of_recorded` named an instant the hot log can no longer answer for. Attribute: "
     "`ts`."),
    ("BranchError", "KorvaneError",
     "A lineage could not be created or resolved. Grouping only; see the subclasses."),
    ("UnknownBranchError", "BranchError", "A branch that is not registered. Attribute: `branch`."),
    ("BranchExistsError", "BranchError",
     "A fork asked for a name that is taken. Attribute: `branch`."),
    ("BranchNotArchivableError", "BranchError",
     "A lineage `archive_branch()` will not forget. Attributes: `branch`, `reason`."),
    ("BranchArchivedError", "BranchError",
     "A rehydrate that needs a lineage `archive_branch()` forgot. Attributes: `branch`, "
     "`concept`."),
    ("ForkPrecedesParentError", "BranchError",
     "A fork point earlier than its parent's own. Attributes: `branch`, `parent`, "
     "`forked_at`, `parent_forked_at`."),
    ("CrossLineageError", "BranchError",
     "A branch tried to restate a concept another lineage holds. Attributes: `id`, "
     "`held_by`, `attempted`."),
    ("BranchMismatchError", "BranchError",
     "A `BranchView` was handed a write naming a different lineage. Attributes: `view`, "
     "`named`."),
    ("WriterUnavailableError", "WriterError",
     "The write actor is not running. Reopen the Database."),
    ("WriterDroppedResponderError", "WriterError",
     "The write actor dropped the response channel mid-request."),
    ("WriterStoppedError", "WriterError",
     "The write actor did not shut down cleanly. Attribute: `reason`."),
    ("SubgraphTooLargeError", "BudgetError",
     "A subgraph exceeded its byte budget. Attributes: `n`, `budget`."),
    ("BlobTooLargeError", "BudgetError",
     "A blob over `Tuning.max_blob_bytes`, 8 MiB by default (0.19.0). Attributes: `size`, "
     "`max`. Refused before anything is hashed or written."),
]


def test_hierarchy_is_registered_in_order_after_version():
    assert len(HIERARCHY) == 57
    assert _korvane.__all__[1:58] == [name for name, _, _ in HIERARCHY]


@pytest.mark.parametrize("name,base,doc", HIERARCHY, ids=[row[0] for row in HIERARCHY])
def test_class_name_base_module_and_docstring(name, base, doc):
    cls = getattr(korvane, name)
    assert cls is getattr(_korvane, name)
    assert (cls.__name__, cls.__qualname__, cls.__module__) == (name, name, "korvane")
    expected_base = Exception if base == "Exception" else getattr(korvane, base)
    assert cls.__bases__ == (expected_base,)
    if doc is None:
        assert "`id`" in cls.__doc__ and "`reason`" in cls.__doc__
    elif name == "EngineError":  # what to catch of it is the guide's, not the class's
        assert cls.__doc__ == doc
    else:
        assert cls.__doc__ == doc or cls.__doc__.startswith(doc + "\n\n")


def test_hierarchy_shape():
    assert korvane.NotFoundError.__mro__[1] is korvane.KorvaneError
    assert issubclass(korvane.ArchiveSessionLeakedError, korvane.IntegrityError)
    assert issubclass(korvane.NegativeEdgeWeightError, korvane.IntegrityError)
    assert not issubclass(korvane.BulkCancelledError, korvane.IntegrityError)
    assert issubclass(korvane.ArchiveViolationError, korvane.TemporalError)
    assert len([n for n, base, _ in HIERARCHY if base == "KorvaneError"]) == 14


VARIANTS = [
    "Engine", "Migration", "InvalidEdgeType", "InvalidKvKey", "InvalidDigest", "BlobTooLarge",
    "InvalidExtra", "InvalidExtraPath", "SingleOpenViolation", "NotFound", "DimMismatch",
    "InvalidModelName", "InvalidBranchId", "UnknownBranch", "BranchExists",
    "BranchNotArchivable", "BranchArchived", "ForkPrecedesParent", "CrossLineage",
    "BranchMismatch", "ModelNotRegistered", "SubgraphTooLarge", "NegativeEdgeWeight",
    "ReplayCorrupt", "SnapshotIncompatible", "SnapshotCorrupt", "SnapshotWriteFailed",
    "PayloadVersion", "ArchiveViolation", "AttributeModeUnstated",
    "RecordedInstantUnreachable", "HalfLifeWithoutInstant", "FutureRecordedAt",
    "DiagnosticConn", "ArchiveWindow", "InvalidTimestamp", "InvalidId", "OverlappingInterval",
    "CurrentDrift", "RebuildFailed", "RebuildInterrupted", "WriterUnavailable",
    "WriterDroppedResponder", "WriterStopped", "RecordedAtRegression", "ArchiveSessionLeaked",
    "BulkCancelled",
]

R = "sample-reason"
# variant -> the attributes its sample carries besides `written`, in the order they are set.
SAMPLES = {
    "Engine": {},
    "Migration": {"to": 42, "reason": R},
    "InvalidEdgeType": {"edge_type": "bad-type"},
    "InvalidKvKey": {"key": "bad key"},
    "InvalidDigest": {"digest": "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855"},
    "BlobTooLarge": {"size": 4242, "max": 1000},
    "InvalidExtra": {"id": "c1", "reason": "expected a JSON object, got an array"},
    "InvalidExtraPath": {"path": "$.a[0]"},
    "SingleOpenViolation": {"source_id": "src-1", "target_id": "tgt-1", "edge_type": "LINKS"},
    "NotFound": {"id": "missing-1"},
    "DimMismatch": {"got": 7, "expected": 768, "model": "nomic_v1"},
    "InvalidModelName": {"model": "Bad-Model"},
    "InvalidBranchId": {"branch": "release "},
    "UnknownBranch": {"branch": "ghost"},
    "BranchExists": {"branch": "main"},
    "BranchNotArchivable": {
        "branch": "abandoned",
        "reason": "concept c1 was minted here and a hot edge on another lineage names it"},
    "BranchArchived": {"branch": "abandoned", "concept": "c1"},
    "ForkPrecedesParent": {"branch": "behind", "parent": "ahead",
                           "forked_at": "2026-01-01T00:00:00.000000Z",
                           "parent_forked_at": "2999-01-01T00:00:00.000000Z"},
    "CrossLineage": {"id": "shared", "held_by": "main", "attempted": "alt"},
    "BranchMismatch": {"view": "alt", "named": "other"},
    "ModelNotRegistered": {"model": "nomic_v1", "table": "embeddings_nomic_v1"},
    "SubgraphTooLarge": {"n": 4242, "budget": 1000},
    "NegativeEdgeWeight": {"source_id": "src-1", "target_id": "tgt-1", "weight": -1.5},
    "ReplayCorrupt": {"seq": 4242, "reason": R},
    "SnapshotIncompatible": {"path": "sample.snap", "reason": R},
    "SnapshotCorrupt": {"path": "sample.snap", "reason": R},
    "SnapshotWriteFailed": {"path": "snapshots/000000000000000042.snap.zst",
                            "reason": "failed to write snapshot bytes: no space left on device"},
    "PayloadVersion": {"got": 9, "max": 2},
    "ArchiveViolation": {"table": "links"},
    "AttributeModeUnstated": {"as_of_valid": "2026-02-03T04:05:06.000007Z",
                              "as_of_recorded": "2026-04-05T06:07:08.000009Z"},
    "RecordedInstantUnreachable": {"ts": "2026-02-03T04:05:06.000007Z"},
    "HalfLifeWithoutInstant": {},
    "FutureRecordedAt": {"stamp": "2065-02-03T04:05:06.000007Z",
                         "limit": "2026-02-04T04:05:06.000007Z"},
    "DiagnosticConn": {"path": "sample.db", "reason": R},
    "ArchiveWindow": {"window": datetime.timedelta(seconds=90), "reason": R},
    "InvalidTimestamp": {"value": "not-a-time", "reason": R},
    "InvalidId": {"id": "bad|id", "reason": R},
    "OverlappingInterval": {"source_id": "src-1", "target_id": "tgt-1", "edge_type": "LINKS",
                            "valid_from": "2026-03-01T00:00:00.000000Z",
                            "valid_to": "2026-09-01T00:00:00.000000Z",
                            "existing_from": "2026-01-01T00:00:00.000000Z",
                            "existing_to": "2026-06-01T00:00:00.000000Z",
                            "within_batch": False},
    "CurrentDrift": {"n": 4242},
    "RebuildFailed": {"n": 4242},
    "RebuildInterrupted": {"reason": R},
    "WriterUnavailable": {},
    "WriterDroppedResponder": {},
    "WriterStopped": {"reason": R},
    "RecordedAtRegression": {"got": "2026-01-01T00:00:00.000000Z",
                             "had": "2026-06-01T00:00:00.000000Z"},
    "ArchiveSessionLeaked": {"marker": "korvane_archive_session"},
    "BulkCancelled": {},
}

# Messages whose text is fixed outright.
MESSAGES = {
    "Engine": "engine: cannot open database: sample (sqlite error 14)",
    "NotFound": "node missing-1 not found",
    "UnknownBranch": "branch ghost is not registered",
    "BranchNotArchivable": "branch abandoned cannot be archived: concept c1 was minted here "
                           "and a hot edge on another lineage names it",
    "BranchArchived": "concept c1 was minted on branch abandoned, which the ledger has "
                      "forgotten; an archived branch stays archived (a fork of its name makes "
                      "a new branch), so reconstruct answers for the concept at the instants "
                      "it held",
    "ArchiveViolation": "physical delete blocked outside archive session (links)",
    "ArchiveWindow": "archive window 90s is unusable: sample-reason",
    "InvalidTimestamp": 'timestamp "not-a-time" is not canonical: sample-reason',
    "WriterUnavailable": "write actor is not running (reopen the Database)",
    "WriterDroppedResponder": "write actor dropped the response channel mid-request",
}


def test_variant_names():
    names = korvane._db_error_variants()
    assert names == VARIANTS
    assert len(set(names)) == 47
    assert (names[0], names[12], names[20], names[-1]) == (
        "Engine", "InvalidBranchId", "ModelNotRegistered", "BulkCancelled")
    assert korvane._db_error_variants() is not names  # a new list each call


@pytest.mark.parametrize("variant", VARIANTS)
def test_raise_db_error_maps_each_variant(variant):
    with pytest.raises(korvane.KorvaneError) as caught:
        korvane._raise_db_error(variant)
    error = caught.value
    assert type(error) is getattr(korvane, variant + "Error")
    assert len(error.args) == 1 and str(error) == error.args[0]
    expected = SAMPLES[variant]
    assert list(vars(error)) == ["written", *expected]  # `written` first, then table order
    assert error.written is None
    for name, value in expected.items():
        assert getattr(error, name) == value, name
        assert type(getattr(error, name)) is type(value), name
        if isinstance(value, (str, int)) and not isinstance(value, bool):
            assert str(value) in str(error), name  # the message is this sample's rendering
    if variant in MESSAGES:
        assert str(error) == MESSAGES[variant]


def test_attribute_mode_unstated_has_no_as_of():
    with pytest.raises(korvane.AttributeModeUnstatedError) as caught:
        korvane._raise_db_error(name="AttributeModeUnstated")
    assert not hasattr(caught.value, "as_of")


@pytest.mark.parametrize("name", ["notfound", "NotFoundError", "", 'Bad"\\\n'])
def test_raise_db_error_unknown_name(name):
    quoted = '"' + name.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n") + '"'
    known = "[" + ", ".join(f'"{n}"' for n in VARIANTS) + "]"
    with pytest.raises(ValueError) as caught:
        korvane._raise_db_error(name)
    assert str(caught.value) == f"unknown DbError variant {quoted}; known: {known}"


@pytest.mark.parametrize("call", [
    lambda: korvane._raise_db_error(),
    lambda: korvane._raise_db_error(1),
    lambda: korvane._raise_db_error("NotFound", "x"),
    lambda: korvane._raise_db_error(label="NotFound"),
    lambda: korvane._db_error_variants(1),
])
def test_hook_argument_errors_name_the_function(call):
    with pytest.raises(TypeError, match=r"^_(raise_db_error|db_error_variants)\(\)"):
        call()
