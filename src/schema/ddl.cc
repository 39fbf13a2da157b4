// The version-22 DDL texts and the baseline rung that lays them.
//
// The texts are stored verbatim in sqlite_master, so their layout is part of the file
// format: keep every byte, indentation included (see invariant (1) of ddl.h).
#include "schema/ddl.h"

#include <initializer_list>
#include <string>

#include "sql/connection.h"
#include "sql/statement.h"
#include "util/enum_index.h"
#include "util/timestamp.h"

namespace korvane::ddl {

// The two null checks together make a row either a root (no parent, no fork time) or a fork with
// both. Every timestamp here has one fixed-width shape, so comparing texts compares instants and
// `forked_at <= created_at` needs no date parsing. GLOB tests digits and separators only: a month
// of 13 has the right shape.
const std::string_view kCreateBranches = R"sql(CREATE TABLE IF NOT EXISTS branches (
    branch_id   TEXT NOT NULL PRIMARY KEY,
    parent_id   TEXT REFERENCES branches(branch_id),
    forked_at   TEXT,
    created_at  TEXT NOT NULL,
    CHECK ((parent_id IS NULL) = (forked_at IS NULL)),
    CHECK (forked_at IS NULL OR forked_at <= created_at),
    CHECK (forked_at IS NULL OR forked_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9][0-9][0-9][0-9]Z'),
    CHECK (created_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9][0-9][0-9][0-9]Z' AND 1)
);)sql";

// `id` is unique over the whole table, not per branch, so a concept has one row whichever lineage
// holds it. `rowid_pk` is declared so that the full-text index has a lasting key: an undeclared
// rowid may be renumbered by VACUUM. The `valid_to` default sorts after every ordinary timestamp
// and stands for an open interval.
const std::string_view kCreateConcepts = R"sql(CREATE TABLE IF NOT EXISTS concepts (
    rowid_pk         INTEGER PRIMARY KEY,
    id               TEXT NOT NULL UNIQUE,
    title            TEXT NOT NULL,
    content          TEXT NOT NULL DEFAULT '',
    embedding_model  TEXT,
    valid_from       TEXT NOT NULL,
    valid_to         TEXT NOT NULL DEFAULT '9999-12-31T23:59:59.999999Z',
    recorded_at      TEXT NOT NULL,
    retired          INTEGER NOT NULL DEFAULT 0,
    branch_id TEXT NOT NULL DEFAULT 'main' REFERENCES branches(branch_id),
    extra            TEXT NOT NULL DEFAULT '{}',
    CHECK (valid_from GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9][0-9][0-9][0-9]Z' AND valid_to GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9][0-9][0-9][0-9]Z' AND recorded_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9][0-9][0-9][0-9]Z' AND 1)
);)sql";

// `recorded_at` is part of the key, so restating an interval adds a row beside the earlier ones
// instead of overwriting them. In the weight check 9e999 overflows to infinity, which makes `<
// 9e999` refuse infinity itself; NaN arrives as NULL and fails NOT NULL. The typeof test holds off
// text and blobs, which REAL affinity can leave unconverted.
const std::string_view kCreateLinks = R"sql(CREATE TABLE IF NOT EXISTS links (
    source_id   TEXT NOT NULL REFERENCES concepts(id),
    target_id   TEXT NOT NULL REFERENCES concepts(id),
    edge_type   TEXT NOT NULL,
    valid_from  TEXT NOT NULL,
    recorded_at TEXT NOT NULL,
    valid_to    TEXT NOT NULL DEFAULT '9999-12-31T23:59:59.999999Z',
    weight      REAL NOT NULL DEFAULT 1.0,
    properties  TEXT NOT NULL DEFAULT '{}',
    branch_id TEXT NOT NULL DEFAULT 'main' REFERENCES branches(branch_id),
    PRIMARY KEY (source_id, target_id, edge_type, valid_from, recorded_at, branch_id),
    CHECK (weight >= 0.0 AND weight < 9e999 AND typeof(weight) = 'real'),
    CHECK (valid_from GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9][0-9][0-9][0-9]Z' AND valid_to GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9][0-9][0-9][0-9]Z' AND recorded_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9][0-9][0-9][0-9]Z' AND 1)
);)sql";

// Derived from `links` by trg_links_current_sync. The key is that of `links` without
// `recorded_at`, so an interval has one row per branch, holding its newest version. The trigger's
// ON CONFLICT clause names exactly these key columns; change one and the other must follow.
const std::string_view kCreateLinksCurrent = R"sql(CREATE TABLE IF NOT EXISTS links_current (
    source_id   TEXT NOT NULL,
    target_id   TEXT NOT NULL,
    edge_type   TEXT NOT NULL,
    valid_from  TEXT NOT NULL,
    valid_to    TEXT NOT NULL,
    weight      REAL NOT NULL,
    properties  TEXT NOT NULL,
    recorded_at TEXT NOT NULL,
    branch_id TEXT NOT NULL DEFAULT 'main' REFERENCES branches(branch_id),
    PRIMARY KEY (source_id, target_id, edge_type, valid_from, branch_id),
    CHECK (valid_from GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9][0-9][0-9][0-9]Z' AND valid_to GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9][0-9][0-9][0-9]Z' AND recorded_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9][0-9][0-9][0-9]Z' AND 1)
);)sql";

// AUTOINCREMENT matters beyond numbering: it keeps a deleted `seq_id` from being handed out again
// and records the highest one in sqlite_sequence, which kSeedLogIntegrity compares with the row
// count.
const std::string_view kCreateTransactionLog = R"sql(CREATE TABLE IF NOT EXISTS transaction_log (
    seq_id      INTEGER PRIMARY KEY AUTOINCREMENT,
    table_name  TEXT NOT NULL,
    entity_id   TEXT NOT NULL,
    operation   TEXT NOT NULL,
    payload     TEXT NOT NULL,
    recorded_at TEXT NOT NULL,
    branch_id TEXT NOT NULL DEFAULT 'main' REFERENCES branches(branch_id),
    CHECK (recorded_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9][0-9][0-9][0-9]Z' AND 1)
);)sql";

// One value per concept and label, so a recomputed value has to replace the old row. While foreign
// keys are enforced, a concept that still has annotations can't be deleted.
const std::string_view kCreateAnalyticsAnnotations =
    R"sql(CREATE TABLE IF NOT EXISTS analytics_annotations (
    concept_id  TEXT NOT NULL REFERENCES concepts(id),
    label       TEXT NOT NULL,
    value       TEXT NOT NULL,
    computed_at TEXT NOT NULL,
    PRIMARY KEY (concept_id, label),
    CHECK (computed_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9][0-9][0-9][0-9]Z' AND 1)
);)sql";

// The check on `id` limits the table to one row, and `rows_removed` is a flag rather than a count:
// 1 after one removed log row or a thousand.
const std::string_view kCreateLogIntegrity = R"sql(    CREATE TABLE IF NOT EXISTS log_integrity (
        id INTEGER PRIMARY KEY CHECK (id = 1),
        rows_removed INTEGER NOT NULL DEFAULT 0 CHECK (rows_removed IN (0, 1))
    ))sql";

// Works out the flag from the log itself. Five rows with a highest sequence of 5 give 0; with one
// of them deleted, 4 is compared with 5 and gives 1. A log that never had a row has no entry in
// sqlite_sequence, hence the COALESCE: 0 equals 0. Needs `transaction_log` and `log_integrity`
// laid first.
const std::string_view kSeedLogIntegrity =
    R"sql(INSERT OR REPLACE INTO log_integrity (id, rows_removed)
SELECT 1, CASE
    WHEN (SELECT COUNT(*) FROM transaction_log)
         = COALESCE(
             (SELECT seq FROM sqlite_sequence WHERE name = 'transaction_log'),
             0)
    THEN 0
    ELSE 1
END)sql";

// WITHOUT ROWID stores the rows in the key's own tree, so a lookup by key takes one search. It
// also makes SQLite enforce NOT NULL on the primary key, which an ordinary table with a TEXT key
// would not do.
const std::string_view kCreateKvStore = R"sql(CREATE TABLE IF NOT EXISTS kv_store (
    key        TEXT PRIMARY KEY,
    value      TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    CHECK (updated_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9][0-9][0-9][0-9]Z' AND 1)
) WITHOUT ROWID;)sql";

// The checks hold the digest to 64 lowercase hex digits but don't compute it, so the writer must
// pass the digest of these very bytes. The typeof check gives the size check its meaning: length()
// counts bytes for a blob but characters for text. An empty blob is valid with size 0.
const std::string_view kCreateBlobs = R"sql(CREATE TABLE IF NOT EXISTS blobs (
    blob_id INTEGER PRIMARY KEY,
    sha256  TEXT    NOT NULL UNIQUE
            CHECK (length(sha256) = 64 AND sha256 NOT GLOB '*[^0-9a-f]*'),
    size    INTEGER NOT NULL CHECK (size = length(bytes)),
    bytes   BLOB    NOT NULL CHECK (typeof(bytes) = 'blob'),
    put_at  TEXT    NOT NULL,
    CHECK (put_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9][0-9][0-9][0-9]Z' AND 1)
);)sql";

// An external-content index: it keeps the search terms and reads the column text back from
// `concepts` by `rowid_pk`. The column names must therefore match those of `concepts`, and the
// index follows the table only through the three trg_concepts_fts triggers or a rebuild.
const std::string_view kCreateConceptsFts =
    R"sql(CREATE VIRTUAL TABLE IF NOT EXISTS concepts_fts USING fts5(
    title,
    content,
    content='concepts',
    content_rowid='rowid_pk'
);)sql";

// OR IGNORE lets this run on a store that already has `main`, whose first `created_at` then stays.
// It skips a row that fails a CHECK just as quietly, so the bound text must have the exact
// timestamp shape of `branches`.
const std::string_view kInsertMainBranch =
    R"sql(INSERT OR IGNORE INTO branches (branch_id, parent_id, forked_at, created_at) VALUES ('main', NULL, NULL, ?1))sql";

// Finds a source's outgoing edges and gives their interval, weight, type and target without
// touching the table. `branch_id` and `properties` are not in it, so a query that uses either
// still visits the table row.
const std::string_view kCreateIdxLcTraversalCover =
    R"sql(CREATE INDEX IF NOT EXISTS idx_lc_traversal_cover ON links_current (source_id, valid_from, valid_to, weight, edge_type, target_id);)sql";

namespace {

// Serves the probe of trg_links_single_open: four equality columns, edge first and then the open
// `valid_to`, with `valid_from` last to be compared inside the index.
constexpr std::string_view kIdxLcOpenInterval =
    R"sql(CREATE INDEX IF NOT EXISTS idx_lc_open_interval ON links_current (source_id, target_id, edge_type, valid_to, valid_from);)sql";
// Equality on the branch followed by a range on `recorded_at` reads one lineage up to a cut as a
// single stretch of the index. The remaining columns spare the table visit unless `properties` is
// wanted.
constexpr std::string_view kIdxLcLineageCut =
    R"sql(CREATE INDEX IF NOT EXISTS idx_lc_lineage_cut ON links_current (branch_id, recorded_at, source_id, target_id, edge_type, valid_from, valid_to, weight);)sql";

}  // namespace

// SQLite drops a table's indices along with the table, so whatever rebuilds `links_current` has to
// lay these again. They are the same constants that open kCreateIndices, which keeps the two lists
// from differing.
const std::array<std::string_view, 3> kCreateLinksCurrentIndices = {
    kCreateIdxLcTraversalCover,
    kIdxLcOpenInterval,
    kIdxLcLineageCut,
};

// The ladder takes the first text that contains a given name, so a new name that extends an older
// one must stand after it. The two partial indices hold no `main` rows, and SQLite considers them
// only for a query that itself says `branch_id <> 'main'`. Likewise the layer index serves only
// queries that spell the same json_extract expression.
const std::array<std::string_view, 12> kCreateIndices = {
    kCreateIdxLcTraversalCover,
    kIdxLcOpenInterval,
    kIdxLcLineageCut,
    R"sql(CREATE INDEX IF NOT EXISTS idx_txlog_time ON transaction_log (recorded_at);)sql",
    R"sql(CREATE INDEX IF NOT EXISTS idx_txlog_entity ON transaction_log (entity_id);)sql",
    R"sql(CREATE INDEX IF NOT EXISTS idx_txlog_fold_partition ON transaction_log (table_name, entity_id, branch_id, seq_id DESC);)sql",
    R"sql(CREATE INDEX IF NOT EXISTS idx_links_recorded_at ON links (recorded_at);)sql",
    R"sql(CREATE INDEX IF NOT EXISTS idx_links_target ON links (target_id);)sql",
    R"sql(CREATE INDEX IF NOT EXISTS idx_links_branch ON links (branch_id) WHERE branch_id <> 'main';)sql",
    R"sql(CREATE INDEX IF NOT EXISTS idx_txlog_branch ON transaction_log (branch_id) WHERE branch_id <> 'main';)sql",
    R"sql(CREATE INDEX IF NOT EXISTS idx_concepts_extra_layer ON concepts (json_extract(extra, '$.layer')))sql",
    R"sql(CREATE INDEX IF NOT EXISTS idx_blobs_put_at ON blobs (put_at);)sql",
};

namespace {

// The final WHERE makes the newest `recorded_at` win whatever the order of arrival: a version
// recorded at 10:00 but inserted after one of 11:00 is kept in `links` and leaves this row alone.
// An equal time doesn't replace it either.
constexpr std::string_view kTrgLinksCurrentSync =
    R"sql(CREATE TRIGGER IF NOT EXISTS trg_links_current_sync
AFTER INSERT ON links
BEGIN
    INSERT INTO links_current
        (source_id, target_id, edge_type, valid_from, valid_to,
         weight, properties, recorded_at, branch_id)
    VALUES
        (NEW.source_id, NEW.target_id, NEW.edge_type, NEW.valid_from,
         NEW.valid_to, NEW.weight, NEW.properties, NEW.recorded_at,
         NEW.branch_id)
    ON CONFLICT(source_id, target_id, edge_type, valid_from, branch_id) DO UPDATE SET
        valid_to    = excluded.valid_to,
        weight      = excluded.weight,
        properties  = excluded.properties,
        recorded_at = excluded.recorded_at
    WHERE excluded.recorded_at > links_current.recorded_at;
END;)sql";

// An edge open from January refuses a second open interval from March on the same branch.
// Restating January with an end passes, since `valid_to` is no longer the sentinel; the sync
// trigger then closes the current row and March is accepted. The `<>` on `valid_from` lets an open
// interval be restated. The unary plus bars `branch_id` from index use, so the planner searches by
// edge instead of walking a whole branch through idx_lc_lineage_cut.
constexpr std::string_view kTrgLinksSingleOpen =
    R"sql(CREATE TRIGGER IF NOT EXISTS trg_links_single_open
BEFORE INSERT ON links
WHEN NEW.valid_to = '9999-12-31T23:59:59.999999Z'
     AND EXISTS (
         SELECT 1 FROM links_current
         WHERE source_id  = NEW.source_id
           AND target_id  = NEW.target_id
           AND edge_type  = NEW.edge_type
           AND +branch_id = NEW.branch_id
           AND valid_from <> NEW.valid_from
           AND valid_to   = '9999-12-31T23:59:59.999999Z'
     )
BEGIN
    SELECT RAISE(ABORT, 'korvane: edge already has an open interval; retire it first');
END;)sql";

// Equal times are refused too, so every update of a concept, whichever column it changes, must
// bring a later `recorded_at`.
constexpr std::string_view kTrgConceptsMonotonicRa =
    R"sql(CREATE TRIGGER IF NOT EXISTS trg_concepts_monotonic_ra
BEFORE UPDATE ON concepts
WHEN NEW.recorded_at <= OLD.recorded_at
BEGIN
    SELECT RAISE(ABORT, 'korvane: concept recorded_at must be strictly increasing');
END;)sql";

// The table korvane_archive_session is a marker: while it exists, inserted concepts are not
// logged. json() embeds `extra` as an object instead of a quoted string, and malformed JSON there
// fails the whole insert.
constexpr std::string_view kTrgConceptsLogInsert =
    R"sql(CREATE TRIGGER IF NOT EXISTS trg_concepts_log_insert
AFTER INSERT ON concepts
WHEN NOT EXISTS (
    SELECT 1 FROM sqlite_master
    WHERE type = 'table' AND name = 'korvane_archive_session'
)
BEGIN
    INSERT INTO transaction_log (table_name, entity_id, operation, payload, recorded_at, branch_id)
    VALUES ('concepts', NEW.id, 'I',
            json_object('v', 3, 'title', NEW.title, 'content', NEW.content,
                        'valid_from', NEW.valid_from, 'valid_to', NEW.valid_to,
                        'retired', NEW.retired,
                        'embedding_model', NEW.embedding_model,
                        'extra', json(NEW.extra)),
            NEW.recorded_at, NEW.branch_id);
END;)sql";

// Logs the full state after the update, not the difference, in the same payload shape as the
// insert trigger, so a change to one payload belongs in both. There is no marker test: updates are
// logged during an archive session as well.
constexpr std::string_view kTrgConceptsLogUpdate =
    R"sql(CREATE TRIGGER IF NOT EXISTS trg_concepts_log_update
AFTER UPDATE ON concepts
BEGIN
    INSERT INTO transaction_log (table_name, entity_id, operation, payload, recorded_at, branch_id)
    VALUES ('concepts', NEW.id, 'U',
            json_object('v', 3, 'title', NEW.title, 'content', NEW.content,
                        'valid_from', NEW.valid_from, 'valid_to', NEW.valid_to,
                        'retired', NEW.retired,
                        'embedding_model', NEW.embedding_model,
                        'extra', json(NEW.extra)),
            NEW.recorded_at, NEW.branch_id);
END;)sql";

// The weight is written as text we choose rather than by json_object, which renders a
// REAL with 15 significant digits and so would hand every later reader of the log a
// rounded weight (0.1 + 0.2 would come back as 0.3). The engine's printf is not exact
// at every digit count for very large magnitudes, so the shortest of 15, 17 and 18
// digits that the engine's own JSON reader maps back to the same double wins: 15 keeps
// the short text wherever it is exact, and 18 covers the magnitudes where the engine's
// 17 digits fall short. The '!' flag keeps a decimal point on whole numbers, so they
// stay REAL.
constexpr std::string_view kTrgLinksLogInsert =
    R"sql(CREATE TRIGGER IF NOT EXISTS trg_links_log_insert
AFTER INSERT ON links
BEGIN
    INSERT INTO transaction_log (table_name, entity_id, operation, payload, recorded_at, branch_id)
    VALUES ('links',
            NEW.source_id || '|' || NEW.target_id || '|' || NEW.edge_type || '|' || NEW.valid_from,
            'I',
            json_object('v', 1, 'source_id', NEW.source_id, 'target_id', NEW.target_id,
                        'edge_type', NEW.edge_type, 'valid_from', NEW.valid_from,
                        'valid_to', NEW.valid_to,
                        'weight', json(CASE
                            WHEN json_extract(printf('%!.15g', NEW.weight), '$') = NEW.weight
                                THEN printf('%!.15g', NEW.weight)
                            WHEN json_extract(printf('%!.17g', NEW.weight), '$') = NEW.weight
                                THEN printf('%!.17g', NEW.weight)
                            ELSE printf('%!.18g', NEW.weight)
                        END),
                        'properties', json(NEW.properties)),
            NEW.recorded_at, NEW.branch_id);
END;)sql";

// Running BEFORE the delete, it aborts the statement with no row gone. The same marker table opens
// the delete guards of `links`, `branches`, `transaction_log` and `blobs`, so its name must stay
// identical in all of them.
constexpr std::string_view kTrgConceptsGuardDelete =
    R"sql(CREATE TRIGGER IF NOT EXISTS trg_concepts_guard_delete
BEFORE DELETE ON concepts
WHEN NOT EXISTS (
    SELECT 1 FROM sqlite_master
    WHERE type = 'table' AND name = 'korvane_archive_session'
)
BEGIN
    SELECT RAISE(ABORT, 'korvane: physical delete blocked outside archive session');
END;)sql";

// The unique `id` would refuse such a row anyway, but a BEFORE trigger runs ahead of that check
// and so gives the reason. A repeated id on the same branch passes here and meets the unique
// constraint.
constexpr std::string_view kTrgConceptsCrossLineage =
    R"sql(CREATE TRIGGER IF NOT EXISTS trg_concepts_cross_lineage
BEFORE INSERT ON concepts
WHEN EXISTS (
    SELECT 1 FROM concepts
    WHERE id = NEW.id AND branch_id <> NEW.branch_id
)
BEGIN
    SELECT RAISE(ABORT, 'korvane: concept belongs to another lineage; a branch inherits concepts, it does not restate them');
END;)sql";

// Setting `branch_id` to NULL makes this comparison NULL and the trigger stays quiet; the column's
// NOT NULL refuses that case.
constexpr std::string_view kTrgConceptsBranchImmutable =
    R"sql(CREATE TRIGGER IF NOT EXISTS trg_concepts_branch_immutable
BEFORE UPDATE ON concepts
WHEN NEW.branch_id <> OLD.branch_id
BEGIN
    SELECT RAISE(ABORT, 'korvane: branch_id is provenance and cannot be changed');
END;)sql";

// Has no marker test, unlike the delete trigger below: a branch's parent and fork time stay fixed
// even during an archive session.
constexpr std::string_view kTrgBranchesFrozenUpdate =
    R"sql(CREATE TRIGGER IF NOT EXISTS trg_branches_frozen_update
BEFORE UPDATE ON branches
BEGIN
    SELECT RAISE(ABORT, 'korvane: branch records are append-only');
END;)sql";

// The marker lifts this guard only. Foreign keys, where enforced, still refuse to delete a branch
// that other rows name.
constexpr std::string_view kTrgBranchesFrozenDelete =
    R"sql(CREATE TRIGGER IF NOT EXISTS trg_branches_frozen_delete
BEFORE DELETE ON branches
WHEN NOT EXISTS (
    SELECT 1 FROM sqlite_master
    WHERE type = 'table' AND name = 'korvane_archive_session'
)
BEGIN
    SELECT RAISE(ABORT, 'korvane: branch records are append-only');
END;)sql";

// No trigger here carries a delete in `links` over to `links_current`, so the statements that
// remove links have to keep the two tables in step themselves.
constexpr std::string_view kTrgLinksGuardDelete =
    R"sql(CREATE TRIGGER IF NOT EXISTS trg_links_guard_delete
BEFORE DELETE ON links
WHEN NOT EXISTS (
    SELECT 1 FROM sqlite_master
    WHERE type = 'table' AND name = 'korvane_archive_session'
)
BEGIN
    SELECT RAISE(ABORT, 'korvane: physical delete blocked outside archive session');
END;)sql";

// Records a removal that the guard below let through. It only ever sets the flag, and it updates
// an existing row: without the row from kSeedLogIntegrity it would match nothing and the gap would
// go unrecorded.
constexpr std::string_view kTrgTxlogMarkGap = R"sql(CREATE TRIGGER IF NOT EXISTS trg_txlog_mark_gap
AFTER DELETE ON transaction_log
BEGIN
    UPDATE log_integrity SET rows_removed = 1 WHERE id = 1;
END;)sql";

// A refused delete aborts its whole statement, so the gap flag stays as it was.
constexpr std::string_view kTrgTxlogGuardDelete =
    R"sql(CREATE TRIGGER IF NOT EXISTS trg_txlog_guard_delete
BEFORE DELETE ON transaction_log
WHEN NOT EXISTS (
    SELECT 1 FROM sqlite_master
    WHERE type = 'table' AND name = 'korvane_archive_session'
)
BEGIN
    SELECT RAISE(ABORT, 'korvane: physical delete blocked outside archive session');
END;)sql";

// Must be an AFTER trigger: when the insert leaves `rowid_pk` to SQLite, the number is not yet
// known in a BEFORE trigger.
constexpr std::string_view kTrgConceptsFtsInsert =
    R"sql(CREATE TRIGGER IF NOT EXISTS trg_concepts_fts_insert
AFTER INSERT ON concepts
BEGIN
    INSERT INTO concepts_fts (rowid, title, content)
    VALUES (NEW.rowid_pk, NEW.title, NEW.content);
END;)sql";

// The index holds no copy of the text, so its 'delete' command must be given the old title and
// content exactly as they were indexed; other values would leave stale terms behind. The old entry
// goes first because the new one normally has the same rowid.
constexpr std::string_view kTrgConceptsFtsUpdate =
    R"sql(CREATE TRIGGER IF NOT EXISTS trg_concepts_fts_update
AFTER UPDATE ON concepts
BEGIN
    INSERT INTO concepts_fts (concepts_fts, rowid, title, content)
    VALUES ('delete', OLD.rowid_pk, OLD.title, OLD.content);
    INSERT INTO concepts_fts (rowid, title, content)
    VALUES (NEW.rowid_pk, NEW.title, NEW.content);
END;)sql";

// Uses OLD throughout, since the index can no longer read the text from `concepts` once the row is
// gone.
constexpr std::string_view kTrgConceptsFtsDelete =
    R"sql(CREATE TRIGGER IF NOT EXISTS trg_concepts_fts_delete
AFTER DELETE ON concepts
BEGIN
    INSERT INTO concepts_fts (concepts_fts, rowid, title, content)
    VALUES ('delete', OLD.rowid_pk, OLD.title, OLD.content);
END;)sql";

// UPDATE OF goes by the columns named in SET, not by changed values: writing the same `bytes`
// again is refused, while an update of `put_at` alone passes.
constexpr std::string_view kTrgBlobsFrozenUpdate =
    R"sql(CREATE TRIGGER IF NOT EXISTS trg_blobs_frozen_update
BEFORE UPDATE OF sha256, size, bytes ON blobs
BEGIN
    SELECT RAISE(ABORT, 'korvane: a blob is its content address; only put_at may change');
END;)sql";

constexpr std::string_view kTrgBlobsGuardDelete =
    R"sql(CREATE TRIGGER IF NOT EXISTS trg_blobs_guard_delete
BEFORE DELETE ON blobs
WHEN NOT EXISTS (
    SELECT 1 FROM sqlite_master
    WHERE type = 'table' AND name = 'korvane_archive_session'
)
BEGIN
    SELECT RAISE(ABORT, 'korvane: physical delete blocked outside archive session');
END;)sql";

}  // namespace

// These two give other files the very texts that kCreateTriggers lays, while the remaining trigger
// constants stay private to this file.
const std::string_view kCreateTrgLinksCurrentSync = kTrgLinksCurrentSync;
const std::string_view kCreateTrgLinksSingleOpen = kTrgLinksSingleOpen;

// SQLite doesn't define the order in which triggers on the same event fire, so the position here
// orders creation only and no trigger may count on another having run. The ladder's
// lay_legacy_triggers picks from this list by name, so a new entry needs a look there too.
const std::array<std::string_view, 19> kCreateTriggers = {
    kTrgLinksCurrentSync,     kTrgLinksSingleOpen,      kTrgConceptsMonotonicRa,
    kTrgConceptsLogInsert,    kTrgConceptsLogUpdate,    kTrgLinksLogInsert,
    kTrgConceptsGuardDelete,  kTrgConceptsCrossLineage, kTrgConceptsBranchImmutable,
    kTrgBranchesFrozenUpdate, kTrgBranchesFrozenDelete, kTrgLinksGuardDelete,
    kTrgTxlogMarkGap,         kTrgTxlogGuardDelete,     kTrgConceptsFtsInsert,
    kTrgConceptsFtsUpdate,    kTrgConceptsFtsDelete,    kTrgBlobsFrozenUpdate,
    kTrgBlobsGuardDelete,
};

}  // namespace korvane::ddl

namespace korvane::schema {

// Can be called repeatedly: once `main` exists the insert does nothing and still succeeds. Needs
// only the `branches` table.
Status ensure_main_branch(const sql::Connection& conn) {
  // The wall clock, not the store's Clock: the Clock is set up only once the schema
  // exists, and this row must exist before anything refers to `main`.
  auto stmt = conn.prepare(ddl::kInsertMainBranch);
  if (!stmt) return fail(std::move(stmt.error()));
  // A named local, so the text outlives the run of the statement it is bound to.
  const std::string created_at = format_timestamp(wall_clock_now());
  if (auto bound = stmt->bind_text(index_of(ddl::InsertMainBranchParam::created_at), created_at);
      !bound) {
    return bound;
  }
  return stmt->run();
}

// Lays tables, then indices, then triggers, and returns the first failure without undoing earlier
// statements; that is left to the transaction around it.
Status lay_baseline(const sql::Connection& conn) {
  // Foreign keys are enforced here, so `branches` and its `main` row come before the
  // tables that refer to them.
  if (auto status = conn.execute(ddl::kCreateBranches); !status) return status;
  if (auto status = ensure_main_branch(conn); !status) return status;
  // The order matters for the seed, which reads `transaction_log` and writes `log_integrity` and
  // so follows both. On a new file the log is empty and the flag starts at 0.
  for (std::string_view text :
       {ddl::kCreateConcepts, ddl::kCreateLinks, ddl::kCreateLinksCurrent,
        ddl::kCreateTransactionLog, ddl::kCreateAnalyticsAnnotations, ddl::kCreateLogIntegrity,
        ddl::kSeedLogIntegrity, ddl::kCreateKvStore, ddl::kCreateBlobs, ddl::kCreateConceptsFts}) {
    if (auto status = conn.execute(text); !status) return status;
  }
  // Includes the three indices of `links_current`, so kCreateLinksCurrentIndices needs no pass of
  // its own here.
  for (std::string_view text : ddl::kCreateIndices) {
    if (auto status = conn.execute(text); !status) return status;
  }
  // Last, because each trigger needs the table it sits on to exist. By now the `log_integrity` row
  // that trg_txlog_mark_gap updates is in place as well.
  for (std::string_view text : ddl::kCreateTriggers) {
    if (auto status = conn.execute(text); !status) return status;
  }
  return {};
}

}  // namespace korvane::schema
