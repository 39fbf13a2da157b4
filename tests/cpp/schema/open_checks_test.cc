// What open checks and lays while other handles work on the file: each check reads one
// view of it, a rung runs only on the version it leaves, and the indexes laid for speed
// are laid where missing without ever refusing the open. And what a file this build
// writes holds: the declared schema of version 22 and those indexes alone, which is what
// lets every build at 22 open it.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "database.h"
#include "schema/migration_sql.h"
#include "schema/runtime_ddl.h"
#include "sql/connection.h"
#include "sql/fault_injection.h"
#include "sql/statement.h"
#include "support/log_capture.h"
#include "support/older_files.h"
#include "support/test_support.h"

namespace korvane {
namespace {

using testing::expect_ok;
using testing::no_cadence;
using testing::open_raw;
using testing::TempDir;

int64_t count_of(const std::string& path, const std::string& query) {
  sql::Connection conn = open_raw(path);
  auto stmt = expect_ok(conn.prepare(query));
  EXPECT_TRUE(expect_ok(stmt.step())) << query;
  return stmt.column_int64(0);
}

void open_and_close(const std::string& path) {
  auto other = Database::open_tuned(path, no_cadence());
  ASSERT_TRUE(other) << other.error().message();
  ASSERT_OK(Database::close(std::move(*other)));
}

// Another handle's work lands between two reads of an open, at the statement named; the
// open sees it whole or not at all, and the file opens, sound.
TEST(OpenChecks, AnotherHandlesWorkBetweenTwoReadsOfAnOpenRefusesNothing) {
  struct Case {
    const char* name;
    void (*make)(const std::string& path);
    std::string_view at;  // the statement whose step the other handle's work precedes
    void (*work)(const std::string& path);
  };
  const Case cases[] = {
      {"an import drops its record between the table list and the record's columns",
       [](const std::string& path) {
         open_and_close(path);
         ASSERT_OK(open_raw(path).execute(schema::kCreateDeferredImportSql));
       },
       schema::kTableColumnsSql,
       [](const std::string& path) {
         ASSERT_OK(open_raw(path).execute("DROP TABLE korvane_deferred_import"));
       }},
      {"an open lays a new file between its version and its count of objects",
       // An empty file in WAL mode, so the other open does not wait for the first.
       [](const std::string& path) { ASSERT_EQ(count_of(path, "PRAGMA user_version"), 0); },
       schema::kCountUserObjectsSql, &open_and_close},
      {"an open climbs an older file before the first rung",
       [](const std::string& path) {
         testing::Stamps stamps;
         ASSERT_OK(testing::build_older_file(path, 20, stamps));
       },
       "BEGIN IMMEDIATE", &open_and_close},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("kb.db");
    c.make(path);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    sql::FaultPlan plan{sql::FaultSite::Step, 1, 0, path, false, std::string(c.at)};
    plan.hook = [&] { c.work(path); };
    sql::TEST_arm_fault(std::move(plan));
    auto db = Database::open_tuned(path, no_cadence());
    EXPECT_EQ(sql::TEST_pending_faults(), 0u);
    sql::TEST_disarm_faults();
    if (!db) {
      ADD_FAILURE() << db.error().message();
      continue;
    }
    EXPECT_EQ((*db)->schema_version(), 22u);
    EXPECT_EQ(expect_ok((*db)->audit_current()), 0u);
    ASSERT_OK(Database::close(std::move(*db)));
  }
}

// A lay that fails (the file full, here) is one warning; the open goes on, typed walks
// answer without the indexes, and the next open lays what is missing.
TEST(OpenChecks, AFailedLayOfTheSpeedIndexesIsLoggedAndTheNextOpenLaysThem) {
  TempDir dir;
  const std::string path = dir.file("kb.db");
  const std::string count =
      "SELECT COUNT(*) FROM sqlite_master WHERE name IN ('idx_lc_typed_walk', "
      "'idx_txlog_link_walk')";
  testing::LogCapture log;
  sql::TEST_arm_fault(sql::FaultPlan{.site = sql::FaultSite::Step,
                                     .result_code = SQLITE_FULL,
                                     .path = path,
                                     .sql_prefix = "CREATE INDEX IF NOT EXISTS idx_lc_typed_walk"});
  auto db = Database::open_tuned(path, no_cadence());
  EXPECT_EQ(sql::TEST_pending_faults(), 0u);
  sql::TEST_disarm_faults();
  ASSERT_TRUE(db) << db.error().message();
  EXPECT_EQ(log.matching(LogLevel::kWarn, "the indexes laid for speed").size(), 1u);
  for (const char* id : {"a", "b"})
    ASSERT_OK((*db)->upsert_concept(testing::concept_named(id)));
  ASSERT_OK((*db)->assert_edge(EdgeAssertion{"a", "b", "rel", std::string(testing::kJan)}));
  // A walk under a type reads without the indexes it would seek by.
  TraversalBuilder walk{.start_node = "a", .max_depth = 1, .edge_types = {"rel", "other"}};
  EXPECT_EQ(expect_ok((*db)->traverse_ids(walk, testing::kMar)).ids,
            (std::vector<std::string>{"a", "b"}));
  ASSERT_OK(Database::close(std::move(*db)));
  EXPECT_EQ(count_of(path, count), 0);
  open_and_close(path);
  EXPECT_EQ(count_of(path, count), 2);
}

// Every object of the file, "type name" to its text, the engine's statistics apart.
std::map<std::string, std::string> objects_of(const std::string& path) {
  sql::Connection conn = open_raw(path);
  auto stmt = expect_ok(
      conn.prepare("SELECT type || ' ' || name, COALESCE(sql, '') FROM sqlite_master WHERE "
                   "name NOT LIKE 'sqlite_stat%'"));
  std::map<std::string, std::string> found;
  while (expect_ok(stmt.step()))
    found.emplace(stmt.column_string(0), stmt.column_string(1));
  return found;
}

// A file after writes of every kind, a branch, a deferred import and an archive holds the
// objects a file laid by the declared texts alone holds, in those texts, and the two
// indexes laid for speed; it is stamped 22.
TEST(FileFormat, AFileThisBuildWritesHoldsTheDeclaredSchemaAndTheSpeedIndexesAlone) {
  TempDir dir;
  const std::string path = dir.file("kb.db");
  {
    auto db = expect_ok(Database::open_tuned(path, no_cadence()));
    for (const char* id : {"a", "b", "c"}) {
      ASSERT_OK(db->upsert_concept(testing::concept_named(id)));
    }
    const std::string jan(testing::kJan);
    ASSERT_OK(db->assert_edge(EdgeAssertion{"a", "b", "rel", jan}));
    ASSERT_OK(db->retire_edge("a", "b", "rel", jan, std::string(testing::kMar)));
    ASSERT_TRUE(db->bulk_import_deferred({EdgeAssertion{"b", "c", "rel", jan}}, {}));
    expect_ok(db->fork("feature"));
    ASSERT_OK(db->upsert_concept(testing::concept_named("d").on_branch("feature")));
    ASSERT_OK(db->assert_edge(EdgeAssertion{"a", "d", "rel", jan}.on_branch("feature")));
    ASSERT_OK(db->kv_put("k", "v"));
    const std::byte bytes[] = {std::byte{1}, std::byte{2}};
    expect_ok(db->blob_put(bytes));
    expect_ok(db->archive(std::string(testing::kMay)));
    ASSERT_OK(db->analyze());
    ASSERT_OK(Database::close(std::move(db)));
  }
  const std::string declared = dir.file("declared.db");
  { sql::Connection conn = testing::open_ledger(declared); }

  const auto written = objects_of(path);
  std::set<std::string> extra;
  for (const auto& [object, text] : written)
    extra.insert(object);
  for (const auto& [object, text] : objects_of(declared)) {
    auto found = written.find(object);
    EXPECT_TRUE(found != written.end() && found->second == text) << object;
    extra.erase(object);
  }
  EXPECT_EQ(extra, (std::set<std::string>{"index idx_lc_typed_walk", "index idx_txlog_link_walk"}));
  EXPECT_EQ(count_of(path, "PRAGMA user_version"), 22);
}

}  // namespace
}  // namespace korvane
