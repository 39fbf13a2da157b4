// The fault-injection seam on one connection: each site fails at the Nth matching call
// with the armed code, as the engine's own failure would, once; what the plan does not
// match (reads under writes_only, another file) is not counted; and the connection is
// left as a real failure would leave it.
#include "sql/fault_injection.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <string>

#include "sql/connection.h"
#include "sql/connection_setup.h"
#include "sql/engine_error.h"
#include "sql/statement.h"
#include "sql/statement_cache.h"
#include "sql/transaction.h"
#include "support/test_support.h"

namespace korvane::sql {
namespace {

using korvane::testing::expect_ok;
using korvane::testing::TempDir;

class FaultInjection : public ::testing::Test {
 protected:
  FaultInjection() : path_(dir_.file("faults.db")), conn_(open(path_)) {
    expect_ok(conn_.execute("CREATE TABLE t (x)"));
  }
  ~FaultInjection() override { TEST_disarm_faults(); }

  static Connection open(const std::string& path) {
    return expect_ok(open_connection(path, Connection::Access::kReadWriteCreate));
  }
  int64_t rows() const {
    auto stmt = expect_ok(conn_.prepare("SELECT COUNT(*) FROM t"));
    EXPECT_TRUE(expect_ok(stmt.step()));
    return stmt.column_int64(0);
  }
  Status insert() const { return conn_.execute("INSERT INTO t VALUES (1)"); }
  Status read() const { return conn_.execute("SELECT * FROM t"); }

  TempDir dir_;
  std::string path_;
  Connection conn_;
};

// The code a failure carries, or -1 for a success or another kind.
int code_of(const Status& status) {
  if (status) return -1;
  const EngineError* engine = engine_error_of(status.error());
  return engine ? engine->code : -1;
}

TEST_F(FaultInjection, EachSiteFailsAtTheNthMatchingCallOnce) {
  // A write inside a transaction that is then committed.
  auto committed_write = [this]() -> Status {
    auto txn = Transaction::begin(conn_, Transaction::Behavior::kImmediate);
    if (!txn) return fail(std::move(txn.error()));
    if (auto done = insert(); !done) return done;
    return txn->commit();
  };
  struct Case {
    const char* name;
    FaultPlan plan;
    std::function<Status()> call;  // made up to three times; the second one fails
    int64_t rows_after;            // two calls succeeded
  };
  const Case cases[] = {
      {"prepare", {FaultSite::Prepare, 2, SQLITE_NOMEM}, [&] { return insert(); }, 2},
      {"prepare of a cache miss",
       {FaultSite::Prepare, 2, SQLITE_NOMEM},
       [&]() -> Status {
         static int n = 0;  // a new text each time, so each lease misses
         auto lease = conn_.cached("INSERT INTO t VALUES (" + std::to_string(++n) + ")");
         if (!lease) return fail(std::move(lease.error()));
         return (*lease)->run();
       },
       2},
      {"step of a write, reads not counted",
       {FaultSite::Step, 2, SQLITE_BUSY, {}, true},
       [&]() -> Status {
         if (auto done = read(); !done) return done;
         return insert();
       },
       2},
      {"step through a cached statement",
       {FaultSite::Step, 2, SQLITE_FULL},
       [&]() -> Status {
         auto lease = conn_.cached("INSERT INTO t VALUES (1)");
         if (!lease) return fail(std::move(lease.error()));
         return (*lease)->run();
       },
       2},
      {"commit of a write, read commits not counted",
       {FaultSite::Commit, 2, SQLITE_IOERR_WRITE, {}, true},
       [&]() -> Status {
         auto reading = Transaction::begin(conn_, Transaction::Behavior::kDeferred);
         if (!reading) return fail(std::move(reading.error()));
         if (auto done = read(); !done) return done;
         if (auto done = reading->commit(); !done) return done;
         return committed_write();
       },
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_OK(conn_.execute("DELETE FROM t"));
    TEST_arm_fault(c.plan);
    ASSERT_OK(c.call());
    auto failed = c.call();
    EXPECT_EQ(code_of(failed), c.plan.result_code)
        << (failed ? "no failure" : failed.error().message());
    if (!failed) {
      // The engine's text for the code (a busy one says more after it: engine_error.h).
      const std::string& message = failed.error().message();
      EXPECT_TRUE(message.starts_with("engine: " + std::string(sqlite3_errstr(c.plan.result_code))))
          << message;
      EXPECT_TRUE(message.ends_with(" (sqlite error " + std::to_string(c.plan.result_code) + ")"))
          << message;
    }
    EXPECT_EQ(TEST_pending_faults(), 0u);
    EXPECT_FALSE(conn_.in_transaction()) << "the guard rolled back what the commit left";
    ASSERT_OK(c.call());  // fired once: the next call runs
    EXPECT_EQ(rows(), c.rows_after);
  }
}

TEST_F(FaultInjection, APlanForAnotherFileIsNeitherCountedNorFired) {
  TempDir other;
  Connection elsewhere = open(other.file("other.db"));
  TEST_arm_fault({FaultSite::Step, 1, SQLITE_BUSY, other.file("other.db")});
  ASSERT_OK(insert());
  EXPECT_EQ(TEST_pending_faults(), 1u);
  EXPECT_EQ(code_of(elsewhere.execute("SELECT 1")), SQLITE_BUSY);
  EXPECT_EQ(TEST_pending_faults(), 0u);
}

// Only statements whose text starts with the plan's prefix count, reads included when
// the plan is not limited to writes.
TEST_F(FaultInjection, APlanWithATextPrefixCountsOnlyThoseStatements) {
  TEST_arm_fault({FaultSite::Step, 2, SQLITE_BUSY, path_, false, "SELECT COUNT"});
  ASSERT_OK(insert());
  ASSERT_OK(read());
  EXPECT_EQ(rows(), 1);  // the first matching call
  ASSERT_OK(insert());
  EXPECT_EQ(TEST_pending_faults(), 1u);
  EXPECT_EQ(code_of(conn_.execute("SELECT COUNT(*) FROM t")), SQLITE_BUSY);
  EXPECT_EQ(TEST_pending_faults(), 0u);
}

// A close that fails is reported, yet the handle is released and what was written
// stays written.
TEST_F(FaultInjection, AFailedCloseIsReportedAndLosesNothing) {
  ASSERT_OK(insert());
  { auto cached = expect_ok(conn_.cached("SELECT x FROM t")); }
  TEST_arm_fault({FaultSite::Close, 1, SQLITE_BUSY, path_});
  auto closed = conn_.close();
  EXPECT_EQ(code_of(closed), SQLITE_BUSY);
  EXPECT_FALSE(conn_.is_open());
  conn_ = open(path_);
  EXPECT_EQ(rows(), 1);
}

}  // namespace
}  // namespace korvane::sql
