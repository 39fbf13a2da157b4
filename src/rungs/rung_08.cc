// Rung 7 -> 8, `concepts-rowid-pk-and-unread-indices`: `concepts` is rebuilt with an
// explicit `rowid_pk`, so the full-text index keys on a column that survives VACUUM;
// every concept keeps its row id. Two indexes no read used go. Foreign keys are
// suspended by the runner: `links` and the annotations refer to the table being
// replaced.
#include "rungs/rung_support.h"
#include "rungs/rungs.h"
#include "schema/ddl.h"
#include "sql/connection.h"

namespace korvane::rungs {
namespace {

constexpr std::string_view kDropAnnotationsLabelIndex =
    "DROP INDEX IF EXISTS idx_annotations_label";
constexpr std::string_view kDropTargetActiveIndex = "DROP INDEX IF EXISTS idx_lc_tgt_active";
constexpr std::string_view kDropConceptsFts = "DROP TABLE IF EXISTS concepts_fts";

constexpr std::string_view kCreateConceptsV8 = R"sql(CREATE TABLE concepts_v8 (
    rowid_pk         INTEGER PRIMARY KEY,
    id               TEXT NOT NULL UNIQUE,
    title            TEXT NOT NULL,
    content          TEXT NOT NULL DEFAULT '',
    embedding_model  TEXT,
    valid_from       TEXT NOT NULL,
    valid_to         TEXT NOT NULL DEFAULT '9999-12-31T23:59:59.999999Z',
    recorded_at      TEXT NOT NULL,
    retired          INTEGER NOT NULL DEFAULT 0,
    -- (the timestamp CHECK, spelled out for the same pinning reason)
    CHECK (valid_from GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9][0-9][0-9][0-9]Z' AND valid_to GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9][0-9][0-9][0-9]Z' AND recorded_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9][0-9][0-9][0-9]Z' AND 1)
))sql";

constexpr std::string_view kCopyConcepts =
    "INSERT INTO concepts_v8 (rowid_pk, id, title, content, embedding_model, valid_from, "
    "valid_to, recorded_at, retired) SELECT rowid, id, title, content, embedding_model, "
    "valid_from, valid_to, recorded_at, retired FROM concepts ORDER BY rowid";
constexpr std::string_view kDropConcepts = "DROP TABLE concepts";
constexpr std::string_view kRenameConceptsV8 = "ALTER TABLE concepts_v8 RENAME TO concepts";

// The guard of this version refuses every delete, archive sessions included; the next
// rung gates it on the session marker.
constexpr std::string_view kUngatedConceptsGuardDelete =
    R"sql(CREATE TRIGGER IF NOT EXISTS trg_concepts_guard_delete
BEFORE DELETE ON concepts
BEGIN
    SELECT RAISE(ABORT, 'korvane: concepts are never physically archived (D-022)');
END;)sql";

// The insert log of this version logs every insert; rung 9 -> 10 gates it.
constexpr std::string_view kUngatedConceptsLogInsert =
    R"sql(CREATE TRIGGER IF NOT EXISTS trg_concepts_log_insert
AFTER INSERT ON concepts
BEGIN
    INSERT INTO transaction_log (table_name, entity_id, operation, payload, recorded_at)
    VALUES ('concepts', NEW.id, 'I',
            json_object('v', 2, 'title', NEW.title, 'content', NEW.content,
                        'valid_from', NEW.valid_from, 'valid_to', NEW.valid_to,
                        'retired', NEW.retired,
                        'embedding_model', NEW.embedding_model),
            NEW.recorded_at);
END;)sql";

Status build(const sql::Connection& conn) {
  if (auto done = execute_each(conn, {kDropAnnotationsLabelIndex, kDropTargetActiveIndex}); !done) {
    return done;
  }
  for (std::string_view name :
       {"trg_concepts_monotonic_ra", "trg_concepts_log_insert", "trg_concepts_log_update",
        "trg_concepts_guard_delete", "trg_concepts_fts_insert", "trg_concepts_fts_update"}) {
    if (auto done = drop_trigger(conn, name); !done) return done;
  }
  if (auto done = execute_each(conn, {kDropConceptsFts, kCreateConceptsV8, kCopyConcepts,
                                      kDropConcepts, kRenameConceptsV8, ddl::kCreateConceptsFts});
      !done) {
    return done;
  }
  if (auto done = lay_legacy_triggers(conn); !done) return done;
  if (auto done = drop_trigger(conn, "trg_concepts_guard_delete"); !done) return done;
  if (auto done = conn.execute(kUngatedConceptsGuardDelete); !done) return done;
  if (auto done = drop_trigger(conn, "trg_concepts_log_insert"); !done) return done;
  if (auto done = conn.execute(kUngatedConceptsLogInsert); !done) return done;
  return conn.execute(kRebuildConceptsFts);
}

}  // namespace

const schema::MigrationStep kRungTo08 = {"concepts-rowid-pk-and-unread-indices", &build, 7, 8,
                                         true};

}  // namespace korvane::rungs
