// The migration ladder on files of every older version: what climbs to 22 keeps every
// row and the history its log tells, ends with the schema a new file gets, and what
// cannot climb stops at the rung that refuses it with the file as that rung found it.
// A file at 22 without the indexes laid for speed, and one a release stamped 23 for
// them, end the same way.
#include "rungs/ladder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "database.h"
#include "rungs/rung_support.h"
#include "schema/ddl.h"
#include "schema/migrations.h"
#include "schema/speed_indexes.h"
#include "sql/connection_setup.h"
#include "sql/statement.h"
#include "support/older_files.h"
#include "support/test_support.h"

namespace korvane {
namespace {

using testing::expect_ok;
using testing::no_cadence;
using testing::open_raw;
using testing::rows_text;
using testing::Stamps;
using testing::TempDir;

int64_t count_of(const sql::Connection& conn, const std::string& query) {
  auto stmt = expect_ok(conn.prepare(query));
  EXPECT_TRUE(expect_ok(stmt.step())) << query;
  return stmt.column_int64(0);
}

// The rows a file at `version` holds, in the columns it has had since version 2 (and
// since the version that brought each later table).
std::string ledger_rows(const sql::Connection& conn, uint32_t version) {
  std::string out =
      rows_text(conn,
                "SELECT rowid, id, title, content, embedding_model, valid_from, valid_to, "
                "recorded_at, retired FROM concepts ORDER BY rowid") +
      rows_text(conn,
                "SELECT source_id, target_id, edge_type, valid_from, recorded_at, valid_to, "
                "weight, properties FROM links ORDER BY recorded_at") +
      rows_text(conn,
                "SELECT seq_id, table_name, entity_id, operation, payload, recorded_at "
                "FROM transaction_log ORDER BY seq_id");
  if (version >= 3) out += rows_text(conn, "SELECT * FROM analytics_annotations");
  if (version >= 12) out += rows_text(conn, "SELECT * FROM branches ORDER BY branch_id");
  if (version >= 20) out += rows_text(conn, "SELECT * FROM kv_store");
  return out;
}

// The named objects of a file, engine-made ones included, one per line.
std::string object_names(const sql::Connection& conn) {
  return rows_text(conn,
                   "SELECT type, name FROM sqlite_master WHERE type IN ('table','index','trigger') "
                   "ORDER BY type, name");
}

// The stored text of every index and trigger, by name.
std::string index_and_trigger_texts(const sql::Connection& conn) {
  return rows_text(conn,
                   "SELECT type, name, sql FROM sqlite_master WHERE type IN ('index','trigger') "
                   "ORDER BY type, name");
}

std::string link_log_text(const sql::Connection& conn) {
  return rows_text(conn, "SELECT sql FROM sqlite_master WHERE name = 'trg_links_log_insert'");
}

TEST(Ladder, EveryOlderVersionClimbsWithEveryRowAndItsHistory) {
  for (uint32_t version = 2; version <= schema::kTypedWalkStamp; ++version) {
    SCOPED_TRACE("from version " + std::to_string(version));
    TempDir dir;
    const std::string old_path = dir.file("old.db");
    const std::string twin_path = dir.file("twin.db");
    Stamps stamps, twin_stamps;
    ASSERT_OK(testing::build_older_file(old_path, version, stamps));
    ASSERT_OK(testing::build_current_twin(twin_path, version, twin_stamps));
    ASSERT_EQ(stamps.last(), twin_stamps.last());

    std::string before;
    {
      sql::Connection conn = open_raw(old_path);
      ASSERT_EQ(count_of(conn, "PRAGMA user_version"), version);
      before = ledger_rows(conn, version);
    }

    auto old_db = expect_ok(Database::open_tuned(old_path, no_cadence()));
    auto twin_db = expect_ok(Database::open_tuned(twin_path, no_cadence()));
    EXPECT_EQ(old_db->schema_version(), 22u);
    EXPECT_EQ(expect_ok(old_db->audit_current()), 0u);
    // The same history, told the same way at every instant it was written, on the
    // trunk and (where the version has lineages) on the branch.
    Stamps replay;
    for (std::string ts = replay.take(); ts <= stamps.last(); ts = replay.take()) {
      ASSERT_EQ(expect_ok(old_db->reconstruct(ts)), expect_ok(twin_db->reconstruct(ts))) << ts;
      if (version >= 12) {
        ASSERT_EQ(expect_ok(old_db->reconstruct_on(ts, "feature")),
                  expect_ok(twin_db->reconstruct_on(ts, "feature")))
            << ts;
      }
    }
    ASSERT_OK(Database::close(std::move(old_db)));
    ASSERT_OK(Database::close(std::move(twin_db)));

    sql::Connection conn = open_raw(old_path);
    sql::Connection twin = open_raw(twin_path);
    EXPECT_EQ(ledger_rows(conn, version), before);
    EXPECT_EQ(count_of(conn, "SELECT COUNT(*) FROM concepts WHERE branch_id <> 'main'"),
              version >= 12 ? 1 : 0);
    EXPECT_EQ(count_of(conn, "SELECT COUNT(*) FROM links WHERE branch_id <> 'main'"),
              version >= 12 ? 2 : 0);
    EXPECT_EQ(count_of(conn, "SELECT COUNT(*) FROM concepts WHERE extra <> '{}'"),
              version >= 21 ? 1 : 0);
    EXPECT_EQ(count_of(conn, "SELECT rows_removed FROM log_integrity"), 0);
    EXPECT_EQ(rows_text(conn, "PRAGMA foreign_key_check"), "");
    ASSERT_OK(conn.execute("INSERT INTO concepts_fts (concepts_fts) VALUES ('integrity-check')"));
    EXPECT_EQ(count_of(conn, "SELECT COUNT(*) FROM concepts_fts WHERE concepts_fts MATCH 'title'"),
              count_of(conn, "SELECT COUNT(*) FROM concepts"));
    // The schema a new file gets: the same objects, and every index and trigger in the
    // text a new file holds, the exact-weight link log included.
    EXPECT_EQ(object_names(conn), object_names(twin));
    EXPECT_EQ(index_and_trigger_texts(conn), index_and_trigger_texts(twin));
  }
}

// A file whose builds logged weights through json_object (15 significant digits)
// logs them exactly once it has climbed.
TEST(Ladder, WeightsRoundTripThroughTheLogAfterTheClimb) {
  for (uint32_t version : {2u, 21u}) {
    SCOPED_TRACE("from version " + std::to_string(version));
    TempDir dir;
    const std::string path = dir.file("old.db");
    Stamps stamps;
    ASSERT_OK(testing::build_older_file(path, version, stamps));
    {
      sql::Connection conn = open_raw(path);
      ASSERT_NE(link_log_text(conn).find("'weight', NEW.weight"), std::string::npos)
          << "the fixture ships the rounding trigger";
    }
    const double weight = 0.1 + 0.2;
    auto db = expect_ok(Database::open_tuned(path, no_cadence()));
    EdgeAssertion edge{"c", "e", "rel", "2025-01-01T00:00:00.000000Z"};
    edge.weight = weight;
    ASSERT_OK(db->assert_edge(edge));
    ASSERT_OK(Database::close(std::move(db)));

    sql::Connection conn = open_raw(path);
    auto stmt =
        expect_ok(conn.prepare("SELECT json_extract(payload, '$.weight') FROM transaction_log "
                               "WHERE table_name = 'links' ORDER BY seq_id DESC LIMIT 1"));
    ASSERT_TRUE(expect_ok(stmt.step()));
    EXPECT_EQ(stmt.column_double(0), weight);
    sql::Connection fresh = testing::open_ledger(dir.file("new.db"));
    EXPECT_EQ(link_log_text(conn), link_log_text(fresh));
  }
}

std::string migration_reason(const Result<std::unique_ptr<Database>>& opened, uint32_t to) {
  if (opened) return "<opened>";
  const auto* migration = opened.error().as<errors::Migration>();
  if (migration == nullptr) return "<" + opened.error().message() + ">";
  EXPECT_EQ(migration->to, to);
  return migration->reason;
}

// Rows of `links` the v7 CHECK rejects stop the climb at 6, with `links` as it was, at
// every open until they are gone.
TEST(Ladder, WeightsTheNewConstraintRejectsStopTheClimbAtSix) {
  struct Case {
    const char* name;
    const char* weight;
    const char* example;
  };
  const Case cases[] = {
      {"negative", "-1.0", "a -> b (rel) weight=-1.0"},
      {"text", "'heavy'", "a -> b (rel) weight=heavy"},
      {"infinite", "9e999", "a -> b (rel) weight=Inf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("old.db");
    Stamps stamps;
    ASSERT_OK(testing::build_older_file(path, 6, stamps));
    std::string before;
    {
      sql::Connection conn = open_raw(path);
      ASSERT_OK(conn.execute(
          "INSERT INTO links (source_id, target_id, edge_type, valid_from, recorded_at, "
          "valid_to, weight) VALUES ('a', 'b', 'rel', '2019-01-01T00:00:00.000000Z', "
          "'2024-06-01T00:00:00.000000Z', '2019-06-01T00:00:00.000000Z', " +
          std::string(c.weight) + ")"));
      before = ledger_rows(conn, 6);
    }
    const std::string step =
        "step links-weight-check: migration to v7 failed: 1 row(s) in `links` hold a weight "
        "the v7 constraint rejects, e.g. " +
        std::string(c.example) +
        ". Copying them verbatim is impossible and altering them would violate Doctrine III, "
        "so this migration refuses rather than choosing on your behalf. These rows were "
        "writable through `assert_edge` before v7 (\u00a74.7) \u2014 decide what they were "
        "meant to assert, archive them, and retry.";
    for (int attempt = 0; attempt < 2; ++attempt) {
      EXPECT_EQ(migration_reason(Database::open_tuned(path, no_cadence()), 7), step);
    }
    sql::Connection conn = open_raw(path);
    EXPECT_EQ(count_of(conn, "PRAGMA user_version"), 6);
    EXPECT_EQ(ledger_rows(conn, 6), before);
  }
}

// An older stamp over a file that lacks what every rung climbs from is refused by
// reading alone, before the open switches the file to WAL: it stays byte for byte.
TEST(Ladder, AnOlderStampOverAnotherProgramsTablesIsRefusedUntouched) {
  TempDir dir;
  const std::string path = dir.file("theirs.db");
  {
    auto conn = expect_ok(sql::open_connection(path, sql::Connection::Access::kReadWriteCreate));
    ASSERT_OK(conn.execute_script(
        "CREATE TABLE concepts (id); CREATE TABLE old (x); PRAGMA user_version = 7;"));
  }
  auto bytes = [&] {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string before = bytes();
  EXPECT_EQ(migration_reason(Database::open_tuned(path, no_cadence()), 22),
            "database is stamped v7 but is missing 5: table links, table links_current, table "
            "transaction_log, index idx_txlog_time, index idx_txlog_entity; every file korvane "
            "wrote at v2 or later holds them, so this one is not climbed. Nothing was changed.");
  EXPECT_EQ(bytes(), before);
  EXPECT_FALSE(std::filesystem::exists(path + "-wal"));
}

// Each rung commits by itself: a rung that fails leaves the file at its `from` with
// every rung before it kept, and the next open resumes there.
TEST(Ladder, AFailedRungLeavesTheFileAtItsFromAndTheNextOpenResumes) {
  TempDir dir;
  const std::string path = dir.file("old.db");
  Stamps stamps;
  ASSERT_OK(testing::build_older_file(path, 5, stamps));
  std::string before;
  {
    sql::Connection conn = open_raw(path);
    before = ledger_rows(conn, 5);
    // Takes the name the rung to 11 gives an index.
    ASSERT_OK(conn.execute("CREATE TABLE idx_links_target (x)"));
  }
  const std::string reason = migration_reason(Database::open_tuned(path, no_cadence()), 11);
  EXPECT_EQ(reason.rfind("step links-archive-indices: ", 0), 0u) << reason;
  {
    sql::Connection conn = open_raw(path);
    EXPECT_EQ(count_of(conn, "PRAGMA user_version"), 10);
    EXPECT_EQ(count_of(conn,
                       "SELECT COUNT(*) FROM sqlite_master WHERE name = "
                       "'idx_links_recorded_at'"),
              0);
    ASSERT_OK(conn.execute("DROP TABLE idx_links_target"));
  }
  auto db = expect_ok(Database::open_tuned(path, no_cadence()));
  EXPECT_EQ(db->schema_version(), 22u);
  ASSERT_OK(Database::close(std::move(db)));
  sql::Connection conn = open_raw(path);
  EXPECT_EQ(ledger_rows(conn, 5), before);
}

// The rung to 8 rebuilds `concepts` with foreign keys suspended; a link that refers to
// no concept is caught by the check after it, the rung rolls back, and foreign keys
// are enforced again.
TEST(Ladder, ADanglingReferenceFailsTheRungThatSuspendedForeignKeys) {
  TempDir dir;
  const std::string path = dir.file("old.db");
  Stamps stamps;
  ASSERT_OK(testing::build_older_file(path, 7, stamps));
  sql::Connection conn = open_raw(path);
  ASSERT_OK(conn.execute("PRAGMA foreign_keys = OFF"));
  ASSERT_OK(conn.execute(
      "INSERT INTO links (source_id, target_id, edge_type, valid_from, recorded_at) VALUES "
      "('ghost', 'a', 'rel', '2019-01-01T00:00:00.000000Z', '2024-06-01T00:00:00.000000Z')"));
  ASSERT_OK(conn.execute("PRAGMA foreign_keys = ON"));
  const std::string before = ledger_rows(conn, 7);

  auto migrated = schema::migrate(conn, rungs::ladder());
  ASSERT_FALSE(migrated.has_value());
  const auto* migration = migrated.error().as<errors::Migration>();
  ASSERT_NE(migration, nullptr) << migrated.error().message();
  EXPECT_EQ(migration->to, 8u);
  EXPECT_EQ(migration->reason,
            "step concepts-rowid-pk-and-unread-indices: migration to v8 failed: step "
            "concepts-rowid-pk-and-unread-indices suspended foreign keys and left a violation "
            "in links; the rung is wrong, not the check");
  EXPECT_EQ(count_of(conn, "PRAGMA foreign_keys"), 1);
  EXPECT_EQ(count_of(conn, "PRAGMA user_version"), 7);
  EXPECT_EQ(ledger_rows(conn, 7), before);
}

// The rung to 16 seeds the gap bit from the log as the file holds it.
TEST(Ladder, TheLogIntegrityBitSaysWhetherLogRowsWereRemovedBefore) {
  for (bool removed : {false, true}) {
    SCOPED_TRACE(removed ? "a row removed" : "every row kept");
    TempDir dir;
    const std::string path = dir.file("old.db");
    Stamps stamps;
    ASSERT_OK(testing::build_older_file(path, 15, stamps));
    sql::Connection conn = open_raw(path);
    if (removed) {
      // As an archive session of that version did: behind the marker the guard admits.
      ASSERT_OK(
          conn.execute_script("BEGIN; CREATE TABLE korvane_archive_session (x);"
                              "DELETE FROM transaction_log WHERE seq_id = 1;"
                              "DROP TABLE korvane_archive_session; COMMIT;"));
    }
    ASSERT_OK(schema::migrate(conn, rungs::ladder()));
    EXPECT_EQ(count_of(conn, "SELECT rows_removed FROM log_integrity"), removed ? 1 : 0);
  }
}

// What each rung declares it lays is what the files of its version hold: no file a
// build wrote is refused for lacking one (each declared object is in the file of every
// version from the rung's own), every object a current file must hold is declared by
// the rung that brings it (or is the foundation, the mirror trigger, or one of the
// triggers the files before the full-text rung already held), and none is declared late.
TEST(Ladder, WhatEachRungLaysIsWhatEveryFileOfItsVersionHolds) {
  std::set<std::string> verified;
  for (const std::string& name :
       schema::ddl_object_names(ddl::kCreateTriggers, "create trigger if not exists ")) {
    verified.insert("trigger " + name);
  }
  for (const std::string& name :
       schema::ddl_object_names(ddl::kCreateIndices, "create index if not exists ")) {
    verified.insert("index " + name);
  }
  for (const char* table :
       {"branches", "concepts", "links", "links_current", "transaction_log",
        "analytics_annotations", "concepts_fts", "log_integrity", "kv_store", "blobs"}) {
    verified.insert(std::string("table ") + table);
  }
  const std::set<std::string> foundation = {"table concepts",
                                            "table links",
                                            "table links_current",
                                            "table transaction_log",
                                            "index idx_txlog_time",
                                            "index idx_txlog_entity",
                                            "trigger trg_links_current_sync"};
  // Held from version 2, declared by the rung to 5, the first that lays them itself.
  const std::set<std::string> held_early = {
      "trigger trg_links_single_open", "trigger trg_concepts_log_insert",
      "trigger trg_concepts_log_update", "trigger trg_links_log_insert"};
  std::map<std::string, uint32_t> declared;  // object -> the `to` of the rung declaring it
  for (const schema::MigrationStep& rung : rungs::ladder()) {
    if (rung.from == 0) continue;
    for (const schema::HeldObject& object : rung.lays) {
      const std::string key = std::string(object.type) + " " + std::string(object.name);
      EXPECT_TRUE(declared.emplace(key, rung.to).second) << key << " declared twice";
      EXPECT_EQ(verified.count(key), 1u) << key << " is not an object verification asks for";
    }
  }
  for (const std::string& object : verified) {
    EXPECT_NE(declared.count(object) + foundation.count(object), 0u) << object;
  }
  for (uint32_t version = 2; version <= 21; ++version) {
    SCOPED_TRACE("v" + std::to_string(version));
    TempDir dir;
    const std::string path = dir.file("old.db");
    Stamps stamps;
    ASSERT_OK(testing::build_older_file(path, version, stamps));
    sql::Connection conn = open_raw(path);
    for (const std::string& object : verified) {
      const size_t space = object.find(' ');
      const bool held = count_of(conn, "SELECT COUNT(*) FROM sqlite_master WHERE type = '" +
                                           object.substr(0, space) + "' AND name = '" +
                                           object.substr(space + 1) + "'") > 0;
      auto rung = declared.find(object);
      if (rung == declared.end()) continue;  // the foundation
      if (rung->second <= version) {
        EXPECT_TRUE(held) << object << " is declared by the rung to " << rung->second;
      } else if (!held_early.count(object)) {
        EXPECT_FALSE(held) << object << " is held before the rung to " << rung->second
                           << " that declares it";
      }
    }
  }
}

// A file stamped with an older version that lacks an object that version holds would
// climb every rung and fail the verification at the top, stamped v22 for good; it is
// refused before the first rung, by reading alone, naming what is missing.
TEST(Ladder, AnOlderFileLackingWhatItsVersionHoldsIsRefusedUntouched) {
  struct Case {
    uint32_t version;
    const char* damage;
    const char* missing;
  };
  const Case cases[] = {
      {11, "DROP TABLE analytics_annotations", "1: table analytics_annotations"},
      {19, "DROP TRIGGER trg_links_single_open", "1: trigger trg_links_single_open"},
      {19, "DROP INDEX idx_links_branch; DROP TABLE log_integrity",
       "2: table log_integrity, index idx_links_branch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.damage);
    TempDir dir;
    const std::string path = dir.file("old.db");
    Stamps stamps;
    ASSERT_OK(testing::build_older_file(path, c.version, stamps));
    {
      // Out of WAL as well, so that a switch the refusal must not make would show.
      sql::Connection conn = open_raw(path);
      ASSERT_OK(conn.execute_script(std::string(c.damage) + "; PRAGMA journal_mode = DELETE;"));
      ASSERT_OK(conn.close());
    }
    auto bytes = [&] {
      std::ifstream in(path, std::ios::binary);
      return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const std::string before = bytes();
    const std::string expected =
        "database is stamped v" + std::to_string(c.version) + " but is missing " + c.missing +
        "; every file korvane wrote at v" + std::to_string(c.version) +
        " holds them, so this one is not climbed (it would be stamped v22 and then refused at "
        "every open). Nothing was changed.";
    for (int attempt = 0; attempt < 2; ++attempt) {
      EXPECT_EQ(migration_reason(Database::open_tuned(path, no_cadence()), 22), expected);
    }
    EXPECT_TRUE(bytes() == before) << "the refused file changed";
    EXPECT_FALSE(std::filesystem::exists(path + "-wal"));
    auto conn = expect_ok(sql::open_connection(path, sql::Connection::Access::kReadOnly));
    EXPECT_EQ(rows_text(conn, "PRAGMA journal_mode"), "delete\n");
    EXPECT_EQ(count_of(conn, "PRAGMA user_version"), c.version);
  }
}

}  // namespace
}  // namespace korvane
