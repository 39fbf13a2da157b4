// The migration runner and schema verification: what it lays, what it refuses, and the
// exact reasons it gives.
#include "schema/migrations.h"
#include "schema/runtime_ddl.h"

#include <gtest/gtest.h>

#include <string>

#include "schema/ddl.h"
#include "schema/speed_indexes.h"
#include "sql/connection_setup.h"
#include "sql/statement.h"
#include "support/older_files.h"
#include "support/test_support.h"

namespace korvane::schema {
namespace {

using korvane::testing::open_raw;
using korvane::testing::TempDir;

int64_t query_int(const sql::Connection& conn, std::string_view query) {
  auto stmt = korvane::testing::expect_ok(conn.prepare(query));
  EXPECT_TRUE(korvane::testing::expect_ok(stmt.step()));
  return stmt.column_int64(0);
}

// Joins type, name and CREATE text of each object into one string, in an order that does not
// depend on when the objects were made. Automatic indexes have a NULL sql; without COALESCE the
// whole concatenation would be NULL and group_concat would skip the object. Neither user_version
// nor table rows are part of it, so tests check those separately.
std::string schema_fingerprint(const sql::Connection& conn) {
  auto stmt = korvane::testing::expect_ok(
      conn.prepare("SELECT group_concat(type || ':' || name || ':' || COALESCE(sql, ''), '\n') "
                   "FROM (SELECT * FROM sqlite_master ORDER BY type, name)"));
  // An aggregate without GROUP BY returns one row even over an empty sqlite_master, so this step
  // holds for a file with no objects too.
  EXPECT_TRUE(korvane::testing::expect_ok(stmt.step()));
  return stmt.column_string(0);
}

// The Migration reason of a failed migrate(), or a failure naming what came instead.
std::string migration_reason(const Result<MigrationOutcome>& result, uint32_t expected_to = 22) {
  // The texts in angle brackets equal none of the expected reasons, so a migration that went
  // through, or failed with another kind of error, shows in the caller's string comparison.
  if (result) return "<migrated>";
  const auto* migration = result.error().as<errors::Migration>();
  if (migration == nullptr) return "<" + result.error().message() + ">";
  // The target stays 22 even where the file's own stamp is higher, as with 23 or 24. EXPECT is
  // used because googletest's fatal ASSERT macros cannot return from a function that yields a
  // string.
  EXPECT_EQ(migration->to, expected_to);
  return migration->reason;
}

// Covers both ends of the version range migrate() reports: an empty file goes from 0 to 22, and
// the same file on a second connection goes from 22 to 22. The first connection closes at the end
// of its block, so the second run sees only what the file holds.
TEST(Migrations, NewFileIsLaidOnceAndReopeningChangesNothing) {
  TempDir dir;
  std::string path = dir.file("kb.db");
  {
    sql::Connection conn = open_raw(path);
    auto outcome = migrate(conn);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
    EXPECT_EQ(outcome->from, 0u);
    EXPECT_EQ(outcome->to, 22u);
    EXPECT_EQ(query_int(conn, "PRAGMA user_version"), 22);
  }
  sql::Connection conn = open_raw(path);
  std::string before = schema_fingerprint(conn);
  auto again = migrate(conn);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(again->from, 22u);
  EXPECT_EQ(again->to, 22u);
  EXPECT_EQ(schema_fingerprint(conn), before);
  // The fingerprint leaves rows out, so this count is what would show a second seeding of the
  // trunk branch.
  EXPECT_EQ(query_int(conn, "SELECT COUNT(*) FROM branches"), 1);
}

// Each case puts one statement into an empty file and expects both the exact reason and an
// unchanged set of objects.
TEST(Migrations, RefusesFilesItMustNotTouch) {
  struct Case {
    const char* name;
    const char* setup;
    std::string reason;
  };
  // The newer version is 24 because 23 is a stamp migrate() accepts and sets back. A stamp of -1
  // is read as unsigned, 2^32 - 1 = 4294967295, so it is refused as too new and not as too old.
  // The unrelated file still has version 0, and its one table is what tells it from a new file.
  const Case cases[] = {
      {"newer version", "PRAGMA user_version = 24",
       "database is at schema v24; this build understands v22 and will not operate on a "
       "schema it does not know. Upgrade korvane rather than opening the file with an older "
       "build."},
      {"negative version", "PRAGMA user_version = -1",
       "database is at schema v4294967295; this build understands v22 and will not operate on "
       "a schema it does not know. Upgrade korvane rather than opening the file with an older "
       "build."},
      {"unrelated file", "CREATE TABLE their_table (x)",
       "database carries no korvane schema version but already holds 1 object(s); refusing "
       "to lay the baseline over an unrelated database. Point at a new file, or delete this "
       "one deliberately."},
      {"version 1", "PRAGMA user_version = 1",
       "database is at schema v1, written by a pre-0.5.4 build: its timestamps are "
       "second-precision and its tables carry none of the canonical-form CHECK constraints "
       "(D-029). This build provides no migration path \u2014 create a new database."},
      // The baseline ladder alone: an older file finds no rung to climb (the store's
      // open passes the whole ladder, rungs/ladder.h).
      {"version 5", "PRAGMA user_version = 5",
       "database is at schema v5, written by a pre-0.5.4 build: its timestamps are "
       "second-precision and its tables carry none of the canonical-form CHECK constraints "
       "(D-029). This build provides no migration path \u2014 create a new database."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    sql::Connection conn = open_raw(dir.file("kb.db"));
    ASSERT_OK(conn.execute(c.setup));
    std::string before = schema_fingerprint(conn);
    EXPECT_EQ(migration_reason(migrate(conn)), c.reason);
    EXPECT_EQ(schema_fingerprint(conn), before);  // refused before any rung
  }
}

// Returns void because it uses fatal assertions; one of those ends only this call, so the loop in
// the test below still goes on to the next stamp.
void verification_names_what_is_wrong(uint32_t stamp);

// Tampering with a file at v22, or at the 23 a release stamped for indexes alone, each
// case refused by the first check that fails, naming the file's stamp.
TEST(Migrations, VerificationNamesWhatIsWrong) {
  for (uint32_t stamp : {kCurrentSchemaVersion, kTypedWalkStamp}) {
    SCOPED_TRACE("stamped v" + std::to_string(stamp));
    verification_names_what_is_wrong(stamp);
  }
}

void verification_names_what_is_wrong(uint32_t stamp) {
  // Only the stamp varies between the two runs: 23 gives "is stamped v23 but ", while the rest of
  // each reason stays the same.
  const std::string prefix =
      "schema verification failed: the database is stamped v" + std::to_string(stamp) + " but ";
  struct Case {
    const char* name;
    std::string tamper;
    std::string reason;
  };
  // Each tampering keeps the earlier checks satisfied so that the intended one answers. The guard
  // and the log trigger are recreated under their own names, which passes the check for missing
  // objects and leaves the body to be judged. The last two tables are not in the baseline, so they
  // can be created outright: one has import_id as TEXT where INTEGER is expected, the other has
  // both expected columns and a third.
  const Case cases[] = {
      {"missing objects", "DROP TABLE kv_store; DROP TRIGGER trg_txlog_mark_gap;",
       prefix + "is missing 2: table kv_store, trigger trg_txlog_mark_gap"},
      {"missing index", "DROP INDEX idx_blobs_put_at;",
       prefix + "is missing 1: index idx_blobs_put_at"},
      {"guard without the marker",
       "DROP TRIGGER trg_links_guard_delete;"
       "CREATE TRIGGER trg_links_guard_delete BEFORE DELETE ON links BEGIN "
       "SELECT RAISE(ABORT, 'korvane: physical delete blocked outside archive session'); END;",
       prefix + "1 delete guard(s) do not probe the archive-session marker: "
                "trg_links_guard_delete. A guard with the right name and a pre-v9 body refuses "
                "archival it should permit; upgrading through the ladder replaces it."},
      {"stale payload version",
       "DROP TRIGGER trg_links_log_insert;"
       "CREATE TRIGGER trg_links_log_insert AFTER INSERT ON links BEGIN "
       "INSERT INTO transaction_log (table_name, entity_id, operation, payload, recorded_at) "
       "VALUES ('links', NEW.source_id, 'I', json_object('v', 0), NEW.recorded_at); END;",
       prefix + "1 log trigger(s) write a stale payload version: trg_links_log_insert "
                "(expected `'v', 1`). A trigger with the right name and an older body logs a "
                "row it does not fully describe, so the column it omits is invisible to every "
                "reconstruction while sitting plainly in the table. Upgrading through the "
                "ladder replaces it."},
      {"a record of imports of another shape",
       "CREATE TABLE korvane_deferred_import (import_id TEXT PRIMARY KEY, owner TEXT);",
       prefix + "its table korvane_deferred_import does not have the columns this build lays "
                "it with (import_id INTEGER, owner TEXT); it is not this build's. Rename or "
                "drop it, then open the file again."},
      {"a count of sessions with a column too many",
       "CREATE TABLE korvane_archive_sessions (id INTEGER PRIMARY KEY, sessions INTEGER NOT "
       "NULL, note TEXT);",
       prefix + "its table korvane_archive_sessions does not have the columns this build lays "
                "it with (id INTEGER, sessions INTEGER); it is not this build's. Rename or drop "
                "it, then open the file again."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = dir.file("kb.db");
    { sql::Connection conn = korvane::testing::open_ledger(path); }
    sql::Connection conn = open_raw(path);
    // The stamp goes on before the tampering, so the tampering is the last change made to the file
    // before migrate() reads it.
    if (stamp == kTypedWalkStamp) ASSERT_OK(korvane::testing::ship_typed_walk_release(conn));
    ASSERT_OK(conn.execute_script(c.tamper));
    // Taken after the tampering: a refusal must leave the damaged schema as it found it, with
    // nothing repaired or dropped.
    const std::string before = schema_fingerprint(conn);
    EXPECT_EQ(migration_reason(migrate(conn)), c.reason);
    EXPECT_EQ(schema_fingerprint(conn), before);
  }
}

// A file a release stamped 23 for two indexes is set back to 22 in one rung that keeps
// every speed index, and then holds what a new file holds once open laid those indexes:
// the declared texts (the walk's covering index in its declared order again) and both
// speed indexes.
TEST(Migrations, AFileStamped23IsSetBackWithItsIndexesKept) {
  TempDir dir;
  const std::string path = dir.file("kb.db");
  {
    sql::Connection conn = korvane::testing::open_ledger(path);
    ASSERT_OK(korvane::testing::ship_typed_walk_release(conn));
  }
  sql::Connection conn = open_raw(path);
  auto outcome = migrate(conn);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
  // Here `from` is greater than `to`, 23 against 22, so code that reads the outcome cannot take a
  // migration to mean a rising version.
  EXPECT_EQ(outcome->from, kTypedWalkStamp);
  EXPECT_EQ(outcome->to, 22u);
  EXPECT_EQ(query_int(conn, "PRAGMA user_version"), 22);
  // Captured before lay_speed_indexes() runs, so both comparisons below speak of what the rung
  // itself left in the file.
  const std::string set_back = schema_fingerprint(conn);
  ASSERT_OK(lay_speed_indexes(conn));
  EXPECT_EQ(schema_fingerprint(conn), set_back);  // nothing left to lay

  // open_ledger() lays the declared schema without the speed indexes, so they are added by hand
  // before the two files are compared. The comparison includes the CREATE texts, so an index with
  // the right name but another column order would fail it.
  sql::Connection fresh = korvane::testing::open_ledger(dir.file("fresh.db"));
  ASSERT_OK(lay_speed_indexes(fresh));
  EXPECT_EQ(set_back, schema_fingerprint(fresh));
}

// Open lays the speed indexes a file lacks in one transaction, and takes no write lock
// when it holds them: here another connection holds that lock throughout. The log's type
// index of the builds before goes where the walk index is laid.
TEST(Migrations, SpeedIndexesAreLaidWhereMissingAndOnlyThere) {
  TempDir dir;
  const std::string path = dir.file("kb.db");
  sql::Connection conn = korvane::testing::open_ledger(path);
  const std::string count =
      "SELECT COUNT(*) FROM sqlite_master WHERE name IN ('idx_lc_typed_walk', "
      "'idx_txlog_link_walk')";
  const std::string type_only =
      "SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_txlog_link_type'";
  // Stands in for a file from an earlier build: the index must exist beforehand for the later
  // count of 0 to show that it was removed.
  ASSERT_OK(
      conn.execute("CREATE INDEX idx_txlog_link_type ON transaction_log (json_extract(payload, "
                   "'$.edge_type'), entity_id) WHERE table_name = 'links'"));
  // Without this starting count of 0, the 2 expected after the call would not prove that the call
  // laid anything.
  ASSERT_EQ(query_int(conn, count), 0);
  ASSERT_OK(lay_speed_indexes(conn));
  EXPECT_EQ(query_int(conn, count), 2);
  EXPECT_EQ(query_int(conn, type_only), 0);
  sql::Connection other = open_raw(path);
  // SQLite allows one writer at a time, so a lay that began a write transaction now would fail as
  // busy and break the assertion on the next line.
  ASSERT_OK(other.execute("BEGIN IMMEDIATE"));
  ASSERT_OK(lay_speed_indexes(conn));
  ASSERT_OK(other.execute("ROLLBACK"));
}

// The tables of shared work as their run-time texts lay them, the count of archive
// sessions as the release that kept it laid it, and the record of an older release
// without its owner column, pass.
TEST(Migrations, TablesOfSharedWorkInTheirOwnShapesPass) {
  // The leading semicolon ends the first CREATE, so that execute_script() runs two statements. The
  // second script has import_id alone, as INTEGER, and passes without owner; a TEXT import_id is
  // refused in the verification cases above.
  const std::string laid = std::string(kCreateDeferredImportSql) +
                           ";CREATE TABLE korvane_archive_sessions (id INTEGER PRIMARY KEY "
                           "CHECK (id = 1), sessions INTEGER NOT NULL);";
  for (const std::string& script :
       {laid,
        std::string("CREATE TABLE korvane_deferred_import (import_id INTEGER PRIMARY KEY);")}) {
    SCOPED_TRACE(script);
    TempDir dir;
    std::string path = dir.file("kb.db");
    { sql::Connection conn = korvane::testing::open_ledger(path); }
    sql::Connection conn = open_raw(path);
    ASSERT_OK(conn.execute_script(script));
    ASSERT_OK(migrate(conn));
  }
}

// SQLite cannot alter a primary key in place, so the file is laid by hand from the declared texts,
// with one edited. Every object then has its expected name, and only the check of the key can
// refuse the file.
TEST(Migrations, LinksMustBeKeyedByLineage) {
  TempDir dir;
  sql::Connection conn = open_raw(dir.file("kb.db"));
  std::string links(ddl::kCreateLinks);
  const std::string key = "recorded_at, branch_id)";
  // Stops the test if the declared text no longer contains this key; replace() at npos would
  // throw. The edit turns "recorded_at, branch_id)" into "recorded_at)" in a local copy.
  ASSERT_NE(links.find(key), std::string::npos);
  links.replace(links.find(key), key.size(), "recorded_at)");
  // The baseline in its order, but with the pre-lineage key of `links`.
  ASSERT_OK(conn.execute("BEGIN"));
  ASSERT_OK(conn.execute(ddl::kCreateBranches));
  ASSERT_OK(ensure_main_branch(conn));
  for (std::string_view text :
       {ddl::kCreateConcepts, std::string_view(links), ddl::kCreateLinksCurrent,
        ddl::kCreateTransactionLog, ddl::kCreateAnalyticsAnnotations, ddl::kCreateLogIntegrity,
        ddl::kSeedLogIntegrity, ddl::kCreateKvStore, ddl::kCreateBlobs, ddl::kCreateConceptsFts}) {
    ASSERT_OK(conn.execute(text));
  }
  // Indexes and triggers come after the tables because SQLite refuses to create either on a table
  // that does not exist.
  for (std::string_view text : ddl::kCreateIndices)
    ASSERT_OK(conn.execute(text));
  for (std::string_view text : ddl::kCreateTriggers)
    ASSERT_OK(conn.execute(text));
  ASSERT_OK(conn.execute("PRAGMA user_version = 22"));
  ASSERT_OK(conn.execute("COMMIT"));
  EXPECT_EQ(migration_reason(migrate(conn)),
            "schema verification failed: the database is stamped v22 but `links` is not keyed "
            "by lineage. Its primary key must end in `branch_id` (v15); without it a batch "
            "asserting one edge key on two lineages collides, because the batch paths share "
            "one `recorded_at` by contract. Upgrading through the ladder rebuilds the table.");
}

TEST(Migrations, ACommittedArchiveMarkerIsRefusedEveryTime) {
  TempDir dir;
  std::string path = dir.file("kb.db");
  { sql::Connection conn = korvane::testing::open_ledger(path); }
  sql::Connection conn = open_raw(path);
  ASSERT_OK(conn.execute("CREATE TABLE korvane_archive_session (x)"));
  // The second attempt shows that the first neither removed the marker nor changed the answer. The
  // error is a type of its own, not Migration, so migration_reason() is of no use here.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto result = migrate(conn);
    ASSERT_FALSE(result.has_value());
    const auto* leaked = result.error().as<errors::ArchiveSessionLeaked>();
    ASSERT_NE(leaked, nullptr) << result.error().message();
    EXPECT_EQ(leaked->marker, "korvane_archive_session");
  }
}

TEST(Migrations, ObjectNamesAreMatchedIgnoringAsciiCase) {
  // The lookup needs only type and name, so the third field stays empty. The table is stored as
  // LINKS and asked for as links; the same name asked for as an index is not found.
  std::vector<SchemaObject> inventory = {{"table", "LINKS", ""}, {"index", "Idx_A", ""}};
  EXPECT_TRUE(find_schema_object(inventory, "table", "links"));
  EXPECT_TRUE(find_schema_object(inventory, "index", "idx_a"));
  EXPECT_FALSE(find_schema_object(inventory, "TABLE", "links"));  // types match exactly
  EXPECT_FALSE(find_schema_object(inventory, "index", "links"));
}

TEST(Migrations, DdlObjectNames) {
  // The first two texts yield names: leading whitespace is skipped, the prefix matches in either
  // case, and quotes are stripped while the name keeps its own case. The third lacks IF NOT EXISTS
  // and the fourth ends before a name, so neither adds an entry.
  const std::string_view texts[] = {
      "\n    CREATE TRIGGER IF NOT EXISTS trg_a\n    AFTER INSERT ON t BEGIN SELECT 1; END;",
      "create trigger if not exists \"Quoted_Name\" BEFORE DELETE ON t BEGIN SELECT 1; END;",
      "CREATE TRIGGER trg_without_if_not_exists AFTER INSERT ON t BEGIN SELECT 1; END;",
      "CREATE TRIGGER IF NOT EXISTS ",
  };
  EXPECT_EQ(ddl_object_names(texts, "create trigger if not exists "),
            (std::vector<std::string>{"trg_a", "Quoted_Name"}));
  auto triggers = ddl_object_names(ddl::kCreateTriggers, "create trigger if not exists ");
  // The size is asserted before front() and back() are used, since both are undefined on an empty
  // vector. Names come out in the order of the declared array, which the positions checked here
  // rely on.
  ASSERT_EQ(triggers.size(), 19u);
  EXPECT_EQ(triggers.front(), "trg_links_current_sync");
  EXPECT_EQ(triggers.back(), "trg_blobs_guard_delete");
  auto indexes = ddl_object_names(ddl::kCreateIndices, "create index if not exists ");
  ASSERT_EQ(indexes.size(), 12u);
  EXPECT_EQ(indexes[10], "idx_concepts_extra_layer");
}

}  // namespace
}  // namespace korvane::schema
