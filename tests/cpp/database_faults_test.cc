// Engine faults through the real handle, forced by the seam of sql/fault_injection.h:
// a busy writer, a full disk in the middle of an atomic batch, an I/O error at commit
// and a failed close of the write connection. Each ends with a clear Engine error
// carrying the code, nothing of the failed write stored, and a store that goes on
// writing and reading.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <string>
#include <vector>

#include "database.h"
#include "sql/connection.h"
#include "sql/engine_error.h"
#include "sql/fault_injection.h"
#include "sql/statement.h"
#include "sql/statement_cache.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace korvane {
namespace {

using korvane::testing::concept_named;
using korvane::testing::expect_ok;
using korvane::testing::kJan;
using korvane::testing::LogCapture;
using korvane::testing::no_cadence;
using korvane::testing::TempDir;

std::vector<EdgeAssertion> batch(const std::string& type, int n) {
  std::vector<EdgeAssertion> edges;
  for (int i = 0; i < n; ++i) {
    edges.push_back(EdgeAssertion{.source_id = "c" + std::to_string(i % 4),
                                  .target_id = "c" + std::to_string((i + 1) % 4),
                                  .edge_type = type + std::to_string(i),
                                  .valid_from = std::string(kJan)});
  }
  return edges;
}

// An atomic batch of `n` links; Ok when all of them were written.
Status bulk(Database& db, int n) {
  auto written = db.write_bulk_atomic(batch("t", n));
  if (!written) return fail(std::move(written.error()));
  EXPECT_EQ(*written, static_cast<uint64_t>(n));
  return {};
}

Status status_of(Result<ArchiveReport> report) {
  if (!report) return fail(std::move(report.error()));
  return {};
}

// What a failed write could have left behind, read through the handle's reader.
struct Counts {
  int64_t concepts = 0, links = 0, current = 0, log = 0;
  friend bool operator==(const Counts&, const Counts&) = default;
};

Counts counts(const Database& db) {
  Counts out;
  auto read = db.TEST_with_reader([&](const sql::Connection& conn) -> Status {
    const std::pair<std::string_view, int64_t*> queries[] = {
        {"SELECT COUNT(*) FROM concepts", &out.concepts},
        {"SELECT COUNT(*) FROM links", &out.links},
        {"SELECT COUNT(*) FROM links_current", &out.current},
        {"SELECT COUNT(*) FROM transaction_log", &out.log},
    };
    for (const auto& [sql, into] : queries) {
      auto stmt = conn.cached(sql);
      if (!stmt) return fail(std::move(stmt.error()));
      auto row = (*stmt)->step();
      if (!row) return fail(std::move(row.error()));
      *into = (*stmt)->column_int64(0);
    }
    return {};
  });
  EXPECT_TRUE(read.has_value()) << read.error().message();
  return out;
}

class DatabaseFaults : public ::testing::Test {
 protected:
  ~DatabaseFaults() override { sql::TEST_disarm_faults(); }

  // A fresh store holding concepts c0..c3.
  std::unique_ptr<Database> open_seeded(const std::string& name) {
    path_ = dir_.file(name + ".db");
    auto db = expect_ok(Database::open_tuned(path_, no_cadence()));
    for (int i = 0; i < 4; ++i) {
      expect_ok(db->upsert_concept(concept_named("c" + std::to_string(i))));
    }
    return db;
  }

  TempDir dir_;
  std::string path_;
};

TEST_F(DatabaseFaults, AFailedWriteStoresNothingAndTheStoreGoesOn) {
  using Write = std::function<Status(Database&)>;
  struct Case {
    const char* name;
    sql::FaultPlan plan;  // `path` is filled in per case
    Write write;
    Counts added;  // by the write once it succeeds
  };
  // A write that waited out another connection's write lock says so, and what to do.
  const std::string busy_meaning =
      ": another connection (a handle in this process or in another) kept the file's write "
      "lock, or the lock this call needed, for the whole busy timeout of 5 s. The transaction "
      "that waited was rolled back; retry the call";
  const Case cases[] = {
      {"busy writer on a concept upsert",
       {sql::FaultSite::Step, 1, SQLITE_BUSY, {}, true},
       [](Database& db) { return db.upsert_concept(concept_named("new")); },
       {1, 0, 0, 1}},
      {"busy writer on an edge assertion",
       {sql::FaultSite::Step, 1, SQLITE_BUSY, {}, true},
       [](Database& db) { return db.assert_edge(batch("knows", 1).front()); },
       {0, 1, 1, 1}},
      {"busy writer on an archive session",
       {sql::FaultSite::Step, 1, SQLITE_BUSY, {}, false, "BEGIN IMMEDIATE"},
       [](Database& db) { return status_of(db.archive("2025-01-01T00:00:00Z")); },
       {0, 0, 0, 0}},
      {"full disk at the fifth insert of an atomic batch",
       {sql::FaultSite::Step, 5, SQLITE_FULL, {}, true},
       [](Database& db) { return bulk(db, 8); },
       {0, 8, 8, 8}},
      {"I/O error at the commit of an atomic batch",
       {sql::FaultSite::Commit, 1, SQLITE_IOERR_WRITE, {}, true},
       [](Database& db) { return bulk(db, 8); },
       {0, 8, 8, 8}},
      {"I/O error at the commit of a retirement",
       {sql::FaultSite::Commit, 1, SQLITE_IOERR_FSYNC, {}, true},
       [](Database& db) {
         return db.retire_edge("c0", "c1", "open0", std::string(kJan),
                               "2024-06-01T00:00:00.000000Z");
       },
       {0, 1, 0, 1}},  // the closed copy; links_current keeps one row for the edge
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto db = open_seeded(std::to_string(&c - cases));
    ASSERT_OK(db->write_bulk_atomic(batch("open", 1)));  // c0 -> c1, for the retirement
    const Counts before = counts(*db);

    sql::FaultPlan plan = c.plan;
    plan.path = path_;
    sql::TEST_arm_fault(plan);
    Status failed = c.write(*db);
    ASSERT_FALSE(failed.has_value()) << "the fault did not reach the write";
    const EngineError* engine = sql::engine_error_of(failed.error());
    ASSERT_NE(engine, nullptr) << failed.error().message();
    EXPECT_EQ(engine->code, plan.result_code);
    EXPECT_EQ(failed.error().message(), "engine: " + std::string(sqlite3_errstr(plan.result_code)) +
                                            (plan.result_code == SQLITE_BUSY ? busy_meaning : "") +
                                            " (sqlite error " + std::to_string(plan.result_code) +
                                            ")");
    EXPECT_EQ(sql::TEST_pending_faults(), 0u);
    EXPECT_EQ(counts(*db), before) << "the failed write left something behind";

    ASSERT_OK(c.write(*db));  // the same write again, on the same actor and connection
    const Counts after = counts(*db);
    EXPECT_EQ(after.concepts - before.concepts, c.added.concepts);
    EXPECT_EQ(after.links - before.links, c.added.links);
    EXPECT_EQ(after.current - before.current, c.added.current);
    EXPECT_EQ(after.log - before.log, c.added.log);
    ASSERT_OK(Database::close(std::move(db)));
  }
}

// The write connection's close fails: the actor logs it and the handle's close goes on
// to its final snapshot; every committed write is there when the file is opened again.
TEST_F(DatabaseFaults, AFailedCloseOfTheWriterIsLoggedAndLosesNothing) {
  auto db = open_seeded("close");
  ASSERT_OK(db->write_bulk_atomic(batch("t", 8)));
  const Counts before = counts(*db);

  LogCapture logs;
  sql::TEST_arm_fault({sql::FaultSite::Close, 1, SQLITE_BUSY, path_});
  ASSERT_OK(Database::close(std::move(db)));
  EXPECT_EQ(sql::TEST_pending_faults(), 0u);
  const auto warnings = logs.matching(LogLevel::kWarn, "closing the write connection failed");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings.front().target, "korvane::connection");
  EXPECT_NE(warnings.front().message.find("(sqlite error 5)"), std::string::npos)
      << warnings.front().message;

  auto reopened = expect_ok(Database::open_tuned(path_, no_cadence()));
  EXPECT_EQ(counts(*reopened), before);
  ASSERT_OK(reopened->upsert_concept(concept_named("after")));
  EXPECT_EQ(counts(*reopened).concepts, before.concepts + 1);
  ASSERT_OK(Database::close(std::move(reopened)));
}

}  // namespace
}  // namespace korvane
