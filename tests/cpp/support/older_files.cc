// Files of the older schema versions, built from the ladder's own rungs.
#include "support/older_files.h"

#include <algorithm>
#include <cstdio>
#include <initializer_list>
#include <utility>
#include <vector>

#include "rungs/ladder.h"
#include "rungs/rung_support.h"
#include "schema/migration_sql.h"
#include "schema/migrations.h"
#include "schema/speed_indexes.h"
#include "sql/connection.h"
#include "sql/connection_setup.h"
#include "sql/statement.h"
#include "util/timestamp.h"

namespace korvane::testing {
namespace {

// The key of links includes recorded_at, so restating an interval under a new stamp adds a row.
// The key of links_current leaves recorded_at out, so it can hold just one row per interval.
// Neither concepts nor links has a branch_id yet, which is why the branch history has to wait for
// a later version.
constexpr std::string_view kVersion2Tables = R"sql(
CREATE TABLE concepts (
    rowid_pk         INTEGER PRIMARY KEY,
    id               TEXT NOT NULL UNIQUE,
    title            TEXT NOT NULL,
    content          TEXT NOT NULL DEFAULT '',
    embedding_model  TEXT,
    valid_from       TEXT NOT NULL,
    valid_to         TEXT NOT NULL DEFAULT '9999-12-31T23:59:59.999999Z',
    recorded_at      TEXT NOT NULL,
    retired          INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE links (
    source_id   TEXT NOT NULL REFERENCES concepts(id),
    target_id   TEXT NOT NULL REFERENCES concepts(id),
    edge_type   TEXT NOT NULL,
    valid_from  TEXT NOT NULL,
    recorded_at TEXT NOT NULL,
    valid_to    TEXT NOT NULL DEFAULT '9999-12-31T23:59:59.999999Z',
    weight      REAL NOT NULL DEFAULT 1.0,
    properties  TEXT NOT NULL DEFAULT '{}',
    PRIMARY KEY (source_id, target_id, edge_type, valid_from, recorded_at)
);
CREATE TABLE links_current (
    source_id   TEXT NOT NULL,
    target_id   TEXT NOT NULL,
    edge_type   TEXT NOT NULL,
    valid_from  TEXT NOT NULL,
    valid_to    TEXT NOT NULL,
    weight      REAL NOT NULL,
    properties  TEXT NOT NULL,
    recorded_at TEXT NOT NULL,
    PRIMARY KEY (source_id, target_id, edge_type, valid_from)
);
CREATE TABLE transaction_log (
    seq_id      INTEGER PRIMARY KEY AUTOINCREMENT,
    table_name  TEXT NOT NULL,
    entity_id   TEXT NOT NULL,
    operation   TEXT NOT NULL,
    payload     TEXT NOT NULL,
    recorded_at TEXT NOT NULL
);
CREATE INDEX idx_lc_src_active ON links_current (source_id)
    WHERE valid_to = '9999-12-31T23:59:59.999999Z';
CREATE INDEX idx_lc_tgt_active ON links_current (target_id)
    WHERE valid_to = '9999-12-31T23:59:59.999999Z';
)sql";

// The concept insert log before the archive-session gate existed.
constexpr std::string_view kVersion2ConceptsLogInsert =
    R"sql(CREATE TRIGGER trg_concepts_log_insert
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

// What the release that stamped files 23 laid over a file at 22: the walk's covering
// index of links_current in the walk's order, under its declared name, and the log's
// index of link rows by type.
constexpr std::string_view kTypedWalkRelease =
    R"sql(DROP INDEX IF EXISTS idx_lc_traversal_cover;
CREATE INDEX IF NOT EXISTS idx_lc_traversal_cover ON links_current (source_id, edge_type, valid_from, valid_to, weight, target_id);
CREATE INDEX IF NOT EXISTS idx_txlog_link_type ON transaction_log (json_extract(payload, '$.edge_type'), entity_id) WHERE table_name = 'links';
PRAGMA user_version = 23;)sql";

// The link log as builds before lineages shipped it, and as builds with lineages did.
constexpr std::string_view kRoundingLinksLogInsert =
    R"sql(CREATE TRIGGER trg_links_log_insert
AFTER INSERT ON links
BEGIN
    INSERT INTO transaction_log (table_name, entity_id, operation, payload, recorded_at)
    VALUES ('links',
            NEW.source_id || '|' || NEW.target_id || '|' || NEW.edge_type || '|' || NEW.valid_from,
            'I',
            json_object('v', 1, 'source_id', NEW.source_id, 'target_id', NEW.target_id,
                        'edge_type', NEW.edge_type, 'valid_from', NEW.valid_from,
                        'valid_to', NEW.valid_to, 'weight', NEW.weight,
                        'properties', json(NEW.properties)),
            NEW.recorded_at);
END;)sql";

// Differs from the text above only in copying NEW.branch_id into the log, so links and
// transaction_log must both have that column before it can work.
constexpr std::string_view kRoundingBranchLinksLogInsert =
    R"sql(CREATE TRIGGER trg_links_log_insert
AFTER INSERT ON links
BEGIN
    INSERT INTO transaction_log (table_name, entity_id, operation, payload, recorded_at, branch_id)
    VALUES ('links',
            NEW.source_id || '|' || NEW.target_id || '|' || NEW.edge_type || '|' || NEW.valid_from,
            'I',
            json_object('v', 1, 'source_id', NEW.source_id, 'target_id', NEW.target_id,
                        'edge_type', NEW.edge_type, 'valid_from', NEW.valid_from,
                        'valid_to', NEW.valid_to, 'weight', NEW.weight,
                        'properties', json(NEW.properties)),
            NEW.recorded_at, NEW.branch_id);
END;)sql";

// An index of the annotations that files from version 3 held and the rung to 8 drops.
constexpr std::string_view kAnnotationsLabelIndex =
    "CREATE INDEX IF NOT EXISTS idx_annotations_label ON analytics_annotations (label)";

// One start for the concept and link rows written below. It lies before the closing ends of 2021,
// 2022 and 2023, so no closed interval is empty, and sharing it lets a second link row restate the
// first.
constexpr std::string_view kValidFrom = "2020-01-01T00:00:00.000000Z";

// Values bind by position, the first to ?1. They are copied into a vector that lives until the
// statement has run.
Status run(const sql::Connection& conn, std::string_view text,
           std::initializer_list<sql::Value> values) {
  auto stmt = conn.prepare(text);
  if (!stmt) return fail(std::move(stmt.error()));
  std::vector<sql::Value> bound(values);
  if (auto done = stmt->bind_all(bound); !done) return done;
  return stmt->run();
}

// Names only columns that the version-2 table already has and leaves the rest to their defaults,
// so the same text serves old files and the current twin. valid_to is left out too, which makes
// the concept open.
Status insert_concept(const sql::Connection& conn, std::string_view id, std::string_view title,
                      const std::string& stamp) {
  return run(conn,
             "INSERT INTO concepts (id, title, content, valid_from, recorded_at) "
             "VALUES (?1, ?2, ?3, ?4, ?5)",
             {std::string(id), std::string(title), "about " + std::string(id),
              std::string(kValidFrom), stamp});
}

// Moves recorded_at together with the title, so the row carries the stamp of its latest change. An
// id that matches no row changes nothing and still succeeds.
Status retitle(const sql::Connection& conn, std::string_view id, std::string_view title,
               const std::string& stamp) {
  return run(conn, "UPDATE concepts SET title = ?1, recorded_at = ?2 WHERE id = ?3",
             {std::string(title), stamp, std::string(id)});
}

// Leaves branch_id out, so it also runs on tables from before branches. Calling it again for the
// same pair with another stamp restates the interval, because type and valid_from are fixed here.
Status insert_link(const sql::Connection& conn, std::string_view source, std::string_view target,
                   std::string_view valid_to, double weight, const std::string& stamp) {
  return run(conn,
             "INSERT INTO links (source_id, target_id, edge_type, valid_from, recorded_at, "
             "valid_to, weight) VALUES (?1, ?2, 'rel', ?3, ?4, ?5, ?6)",
             {std::string(source), std::string(target), std::string(kValidFrom), stamp,
              std::string(valid_to), weight});
}

// Needs the branch_id column and is meant to follow the insert of the 'feature' branch row. Type,
// start and weight are fixed, so calls differ only in endpoints, end and stamp.
Status insert_branch_link(const sql::Connection& conn, std::string_view source,
                          std::string_view target, std::string_view valid_to,
                          const std::string& stamp) {
  return run(conn,
             "INSERT INTO links (source_id, target_id, edge_type, valid_from, recorded_at, "
             "valid_to, weight, branch_id) VALUES (?1, ?2, 'rel', ?3, ?4, ?5, 1.5, 'feature')",
             {std::string(source), std::string(target), std::string(kValidFrom), stamp,
              std::string(valid_to)});
}

// Both kinds of file take the same histories in the same order, and only the moment of migration
// differs. For version 15 the older file is laid at 2, gets the founding history, climbs to 12,
// gets the branch history, climbs to 15 and gets the closing history. The twin migrates fully
// first and then takes all three. The connection is local, so it closes on return.
Status with_settings(const std::string& path, uint32_t version, Stamps& stamps, bool twin) {
  auto conn = sql::open_connection(path, sql::Connection::Access::kReadWriteCreate);
  if (!conn) return fail(std::move(conn.error()));
  if (auto done = sql::configure_ledger_connection(*conn, std::nullopt); !done) return done;
  if (twin) {
    if (auto done = schema::migrate(*conn); !done) return fail(std::move(done.error()));
  } else if (auto done = lay_version_2(*conn); !done) {
    return done;
  }
  if (auto done = write_founding_history(*conn, stamps); !done) return done;
  // The branch rows are written as soon as the file reaches 12, so for a higher version the
  // remaining rungs have to carry them along.
  if (version >= 12) {
    if (!twin) {
      if (auto done = climb_to(*conn, 12); !done) return done;
    }
    if (auto done = write_branch_history(*conn, stamps); !done) return done;
  }
  if (!twin) {
    // The cap stops the climb at the newest rung when a higher stamp is asked for. The closing
    // history below still gets the uncapped version.
    if (auto done = climb_to(*conn, std::min(version, schema::kCurrentSchemaVersion)); !done) {
      return done;
    }
  }
  // Written before any shipped trigger or index is laid below, so the closing link is logged by
  // the trigger the climb left in place.
  if (auto done = write_closing_history(*conn, stamps, version); !done) return done;
  if (twin) return {};
  // Has to come before the comparison below, which would return early for a stamp above the
  // current version and leave its indexes out.
  if (version == schema::kTypedWalkStamp) return ship_typed_walk_release(*conn);
  // Builds at version 22 logged weights exactly (that rung replaced the trigger).
  if (version >= schema::kCurrentSchemaVersion) return {};
  return ship_rounding_link_log(*conn, version);
}

}  // namespace

// next_ counts microseconds past midnight: 61000001 gives minute 1, second 1 and fraction 000001,
// so "2024-01-01T00:01:01.000001Z". The hour is fixed at 00, so the text is a valid time only
// while next_ stays below 3600000000. The fixed width makes text order match time order.
std::string Stamps::take() {
  char text[40];
  std::snprintf(text, sizeof text, "2024-01-01T00:%02d:%02d.%06dZ",
                static_cast<int>(next_ / 60'000'000), static_cast<int>(next_ / 1'000'000 % 60),
                static_cast<int>(next_ % 1'000'000));
  ++next_;
  last_ = text;
  return last_;
}

// Tables, indexes, triggers and the version stamp share one transaction, so a failure part way
// leaves the file as empty as it was.
Status lay_version_2(const sql::Connection& conn) {
  if (auto done = conn.execute("BEGIN IMMEDIATE"); !done) return done;
  Status laid = conn.execute_script(kVersion2Tables);
  // laid keeps the first error and the remaining texts are then skipped. Two triggers come from
  // this file instead of the legacy list: the concept insert log and the link log.
  for (std::string_view text :
       {rungs::index_text("idx_txlog_time"), rungs::index_text("idx_txlog_entity"),
        rungs::kLegacyTriggers[0], rungs::kLegacyTriggers[1], kVersion2ConceptsLogInsert,
        rungs::kLegacyTriggers[3], kRoundingLinksLogInsert}) {
    if (laid) laid = conn.execute(text);
  }
  if (laid) laid = schema::write_user_version(conn, 2);
  if (!laid) {
    (void)conn.execute("ROLLBACK");
    // Returns the error that stopped the work; the outcome of the rollback is dropped so that it
    // cannot mask it.
    return laid;
  }
  return conn.execute("COMMIT");
}

// Starts from the version stored in the file, so it can be called repeatedly with rising versions,
// as with_settings does with 12 and then the final one.
Status climb_to(const sql::Connection& conn, uint32_t version) {
  auto stored = schema::read_user_version(conn);
  if (!stored) return fail(std::move(stored.error()));
  auto from = static_cast<uint32_t>(*stored);
  // The climb pauses at 3 because the label index needs the annotations table, and has to exist
  // before the rung to 8 drops it. From 2 to 12 this means 2 to 3, the index, then 3 to 12; a file
  // already at 3 or later skips this step.
  if (from < 3 && version >= 3) {
    if (auto done = schema::climb_ladder(conn, rungs::ladder(), from, 3); !done) return done;
    if (auto done = conn.execute(kAnnotationsLabelIndex); !done) return done;
    from = 3;
  }
  return schema::climb_ladder(conn, rungs::ladder(), from, version);
}

// The script drops the covering index first, because CREATE INDEX IF NOT EXISTS would keep an
// index of that name with its old column order. It sets user_version last, after both indexes.
Status ship_typed_walk_release(const sql::Connection& conn) {
  return conn.execute_script(kTypedWalkRelease);
}

// The drop comes first because the trigger texts have no IF NOT EXISTS and would fail on a name
// already taken. Rows already logged keep their payload; only later inserts go through the new
// trigger.
Status ship_rounding_link_log(const sql::Connection& conn, uint32_t version) {
  if (auto done = conn.execute("DROP TRIGGER IF EXISTS trg_links_log_insert"); !done) return done;
  // From 12 on the log has a branch_id column to fill; before that, the text naming it would not
  // fit the tables.
  return conn.execute(version >= 12 ? kRoundingBranchLinksLogInsert : kRoundingLinksLogInsert);
}

// Concepts go in before the links that reference them. The history takes nine stamps: three
// concepts, four link rows, one new title and one retirement.
Status write_founding_history(const sql::Connection& conn, Stamps& stamps) {
  for (std::string_view id : {"a", "b", "c"}) {
    if (auto done = insert_concept(conn, id, "title " + std::string(id), stamps.take()); !done) {
      return done;
    }
  }
  const std::string open(kOpen);
  if (auto done = insert_link(conn, "a", "b", open, 0.5, stamps.take()); !done) return done;
  if (auto done = insert_link(conn, "a", "c", "2021-01-01T00:00:00.000000Z", 1.0, stamps.take());
      !done) {
    return done;
  }
  if (auto done = insert_link(conn, "b", "c", open, 2.0, stamps.take()); !done) return done;
  // Same pair, type and start as the row before, with an end in 2022 and a later stamp, so links
  // holds both statements of this interval.
  if (auto done = insert_link(conn, "b", "c", "2022-01-01T00:00:00.000000Z", 2.0, stamps.take());
      !done) {
    return done;
  }
  if (auto done = retitle(conn, "b", "title b, second", stamps.take()); !done) return done;
  return run(conn, "UPDATE concepts SET retired = 1, recorded_at = ?1 WHERE id = 'c'",
             {stamps.take()});
}

// Order matters: the branch row comes first, then concept d, then the link that points to d. It
// takes four stamps, so after a founding history on fresh stamps the fork is the tenth, ending in
// .000010Z.
Status write_branch_history(const sql::Connection& conn, Stamps& stamps) {
  const std::string forked = stamps.take();
  if (auto done = run(conn,
                      "INSERT INTO branches (branch_id, parent_id, forked_at, created_at) "
                      "VALUES ('feature', 'main', ?1, ?1)",
                      {forked});
      !done) {
    return done;
  }
  if (auto done = run(conn,
                      "INSERT INTO concepts (id, title, valid_from, recorded_at, branch_id) "
                      "VALUES ('d', 'title d', ?1, ?2, 'feature')",
                      {std::string(kValidFrom), stamps.take()});
      !done) {
    return done;
  }
  if (auto done = insert_branch_link(conn, "a", "d", kOpen, stamps.take()); !done) return done;
  // The founding history left a->b open with this same start, so the branch closes in 2023 an
  // interval that main still holds open.
  return insert_branch_link(conn, "a", "b", "2023-01-01T00:00:00.000000Z", stamps.take());
}

// The version thresholds test the argument and not the file's schema. A current twin asked for
// version 2 therefore skips the later entries although it has their tables, and takes as many
// stamps as the older file: three here, and six from version 21 on.
Status write_closing_history(const sql::Connection& conn, Stamps& stamps, uint32_t version) {
  if (auto done = insert_concept(conn, "e", "title e", stamps.take()); !done) return done;
  if (auto done = insert_link(conn, "e", "a", kOpen, 0.25, stamps.take()); !done) return done;
  // The title names the version asked for, so files built for different versions differ in content
  // as well as in schema.
  if (auto done = retitle(conn, "a", "title a at v" + std::to_string(version), stamps.take());
      !done) {
    return done;
  }
  if (version >= 3) {
    if (auto done = run(conn,
                        "INSERT INTO analytics_annotations (concept_id, label, value, "
                        "computed_at) VALUES ('e', 'rank', '1', ?1)",
                        {stamps.take()});
        !done) {
      return done;
    }
  }
  if (version >= 20) {
    if (auto done = run(conn, "INSERT INTO kv_store (key, value, updated_at) VALUES ('k', 'v', ?1)",
                        {stamps.take()});
        !done) {
      return done;
    }
  }
  if (version >= 21) {
    return run(conn,
               "UPDATE concepts SET extra = '{\"layer\":\"top\"}', recorded_at = ?1 "
               "WHERE id = 'e'",
               {stamps.take()});
  }
  return {};
}

Status build_older_file(const std::string& path, uint32_t version, Stamps& stamps) {
  return with_settings(path, version, stamps, false);
}

// Stamps match those of the older file only if this call's Stamps starts where that one's did, for
// example a fresh object for each. Passing on the used one would continue with later stamps.
Status build_current_twin(const std::string& path, uint32_t version, Stamps& stamps) {
  return with_settings(path, version, stamps, true);
}

}  // namespace korvane::testing
