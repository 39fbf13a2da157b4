// The SQLite wrappers: text by length, surplus bindings, the transaction guard, error
// capture and the ledger's connection settings.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include "sql/connection.h"
#include "sql/connection_setup.h"
#include "sql/statement.h"
#include "sql/transaction.h"
#include "support/test_support.h"

namespace korvane::sql {
namespace {

using korvane::testing::expect_ok;
using korvane::testing::TempDir;

Connection open_scratch(const TempDir& dir) {
  return expect_ok(open_connection(dir.file("scratch.db"), Connection::Access::kReadWriteCreate));
}

int64_t pragma_int(const Connection& conn, const std::string& pragma) {
  auto stmt = expect_ok(conn.prepare("PRAGMA " + pragma));
  EXPECT_TRUE(expect_ok(stmt.step())) << pragma;
  return stmt.column_int64(0);
}

const EngineError& engine_error_of(const DbError& error) {
  const auto* engine = error.as<errors::Engine>();
  EXPECT_NE(engine, nullptr) << error.message();
  static const EngineError kNone;
  return engine ? engine->error : kNone;
}

TEST(Sql, TextIsReadByLengthAndSurplusBindingsAreRefusedUnlessDropped) {
  TempDir dir;
  Connection conn = open_scratch(dir);
  auto stmt = expect_ok(conn.prepare("SELECT ?1, length(CAST(?1 AS BLOB))"));
  EXPECT_EQ(stmt.parameter_count(), 1);
  const std::string with_nul("a\0b", 3);
  const Value values[] = {with_nul, int64_t{7}, Null{}};  // two more than the statement has

  for (auto surplus : {stmt.bind_all(values), stmt.bind_int64(2, 7), stmt.bind_null(0)}) {
    ASSERT_FALSE(surplus.has_value());
    EXPECT_EQ(engine_error_of(surplus.error()).code, SQLITE_RANGE) << surplus.error().message();
  }
  stmt.reset();
  ASSERT_OK(stmt.bind_all_dropping_surplus(values, 1));
  ASSERT_TRUE(expect_ok(stmt.step()));
  EXPECT_EQ(stmt.column_text(0), with_nul);
  EXPECT_EQ(stmt.column_int64(1), 3);
  stmt.reset();
  ASSERT_TRUE(expect_ok(stmt.step()));
  EXPECT_TRUE(stmt.column_is_null(0));  // reset() cleared the bindings too

  auto blob = expect_ok(conn.prepare("SELECT typeof(?1), length(?1)"));
  ASSERT_OK(blob.bind_blob(1, {}));
  ASSERT_TRUE(expect_ok(blob.step()));
  EXPECT_EQ(blob.column_text(0), "blob");  // an empty blob is still a blob, not NULL
  blob.reset();
  ASSERT_OK(blob.bind_text(1, std::string_view()));  // a view that carries no pointer
  ASSERT_TRUE(expect_ok(blob.step()));
  EXPECT_EQ(blob.column_text(0), "text");  // the empty text is still a text, not NULL
}

TEST(Sql, FailuresCarryTheExtendedCodeAndMessage) {
  TempDir dir;
  Connection conn = open_scratch(dir);
  ASSERT_OK(conn.execute_script("CREATE TABLE t (x UNIQUE); INSERT INTO t VALUES (1);"));
  auto duplicate = conn.execute("INSERT INTO t VALUES (1)");
  ASSERT_FALSE(duplicate.has_value());
  const EngineError& error = engine_error_of(duplicate.error());
  EXPECT_EQ(error.origin, EngineError::Origin::kStatement);
  EXPECT_EQ(error.code, SQLITE_CONSTRAINT_UNIQUE);
  EXPECT_EQ(error.message, "UNIQUE constraint failed: t.x");

  auto syntax = conn.prepare("SELEC 1");
  ASSERT_FALSE(syntax.has_value());
  EXPECT_EQ(engine_error_of(syntax.error()).code, SQLITE_ERROR);

  auto missing =
      Connection::open(dir.file("no/such/dir/x.db"), Connection::Access::kReadWriteCreate);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(engine_error_of(missing.error()).origin, EngineError::Origin::kOpen);
  EXPECT_EQ(engine_error_of(missing.error()).code & 0xff, SQLITE_CANTOPEN);
  EXPECT_EQ(engine_error_of(missing.error()).file, dir.file("no/such/dir/x.db"));
}

TEST(Sql, AScriptRunsEachStatementUpToTheEndOfItsText) {
  using namespace std::string_view_literals;
  struct Case {
    const char* name;
    std::string_view script;
    int64_t rows;
  };
  const Case cases[] = {
      {"blanks, a comment and a lone ;", " -- none\n ; "sv, 0},
      {"statements between comments", "INSERT INTO t VALUES (1); -- c\nINSERT INTO t VALUES (2);"sv,
       2},
      {"a NUL byte ends the text", "INSERT INTO t VALUES (1);\0INSERT INTO t VALUES (2);"sv, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Connection conn = open_scratch(dir);
    ASSERT_OK(conn.execute("CREATE TABLE t (x)"));
    ASSERT_OK(conn.execute_script(c.script));
    auto stmt = expect_ok(conn.prepare("SELECT COUNT(*) FROM t"));
    ASSERT_TRUE(expect_ok(stmt.step()));
    EXPECT_EQ(stmt.column_int64(0), c.rows);
  }
}

TEST(Sql, TransactionGuardRollsBackUnlessCommitted) {
  TempDir dir;
  Connection conn = open_scratch(dir);
  ASSERT_OK(conn.execute("CREATE TABLE t (x)"));
  {
    auto txn = expect_ok(Transaction::begin(conn, Transaction::Behavior::kImmediate));
    ASSERT_OK(conn.execute("INSERT INTO t VALUES (1)"));
  }  // dropped without commit
  auto count = [&] {
    auto stmt = expect_ok(conn.prepare("SELECT COUNT(*) FROM t"));
    EXPECT_TRUE(expect_ok(stmt.step()));
    return stmt.column_int64(0);
  };
  EXPECT_EQ(count(), 0);
  {
    auto txn = expect_ok(Transaction::begin(conn, Transaction::Behavior::kDeferred));
    ASSERT_OK(conn.execute("INSERT INTO t VALUES (1)"));
    ASSERT_OK(txn.commit());
  }
  EXPECT_EQ(count(), 1);
  EXPECT_FALSE(conn.in_transaction());
}

TEST(Sql, AFailedCommitIsReportedAndRolledBack) {
  TempDir dir;
  Connection conn = open_scratch(dir);
  ASSERT_OK(
      conn.execute_script("PRAGMA foreign_keys = ON; CREATE TABLE p (id PRIMARY KEY);"
                          "CREATE TABLE c (p REFERENCES p(id) DEFERRABLE INITIALLY DEFERRED);"));
  {
    auto txn = expect_ok(Transaction::begin(conn, Transaction::Behavior::kImmediate));
    ASSERT_OK(conn.execute("INSERT INTO c VALUES ('dangling')"));
    auto committed = txn.commit();  // the deferred key is checked here
    ASSERT_FALSE(committed.has_value());
    EXPECT_EQ(engine_error_of(committed.error()).code, SQLITE_CONSTRAINT_FOREIGNKEY);
    EXPECT_TRUE(conn.in_transaction());  // still open: the guard owes a rollback
  }
  EXPECT_FALSE(conn.in_transaction());
  auto stmt = expect_ok(conn.prepare("SELECT COUNT(*) FROM c"));
  ASSERT_TRUE(expect_ok(stmt.step()));
  EXPECT_EQ(stmt.column_int64(0), 0);
}

// korvane_turn_stamp() answers only inside a stamped step, where the statement is its own
// transaction and already holds the write lock; the source may read on the connection
// first, and its failure is what the step reports, with nothing written or left open.
TEST(Sql, TheTurnStampAnswersInsideAStampedStepUnderItsStatementsWriteLock) {
  TempDir dir;
  Connection conn = open_scratch(dir);
  ASSERT_OK(conn.execute("CREATE TABLE t (stamp TEXT NOT NULL)"));
  const auto rows = [&] {
    auto stmt = expect_ok(conn.prepare("SELECT COUNT(*) FROM t"));
    EXPECT_TRUE(expect_ok(stmt.step()));
    return stmt.column_int64(0);
  };

  const auto refused_outside = [&] {
    auto outside = conn.execute("SELECT korvane_turn_stamp()");
    return !outside.has_value() &&
           outside.error().message().find("only inside a write turn") != std::string::npos;
  };
  EXPECT_TRUE(refused_outside());

  auto insert = expect_ok(conn.prepare("INSERT INTO t VALUES (korvane_turn_stamp())"));
  bool locked = false;
  int64_t seen = -1;
  const auto answer = [&]() -> Result<std::string> {
    locked = conn.holds_write_lock();
    seen = rows();  // a read of its own, inside the statement
    return std::string("s1");
  };
  ASSERT_OK(conn.step_stamped(insert, TurnStampSource(answer)));
  insert.reset();
  EXPECT_TRUE(locked) << "the stamp was asked for before the statement held the write lock";
  EXPECT_EQ(seen, 0);
  EXPECT_FALSE(conn.in_transaction()) << "the statement's transaction did not end with it";
  auto stored = expect_ok(conn.prepare("SELECT stamp FROM t"));
  ASSERT_TRUE(expect_ok(stored.step()));
  EXPECT_EQ(stored.column_string(0), "s1");

  const auto refuse = [&]() -> Result<std::string> { return fail(errors::NotFound{"s2"}); };
  auto refused = conn.step_stamped(insert, TurnStampSource(refuse));
  insert.reset();
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().as<errors::NotFound>(), nullptr) << refused.error().message();
  EXPECT_FALSE(conn.in_transaction());
  EXPECT_EQ(rows(), 1);
  EXPECT_TRUE(refused_outside()) << "the source outlived its step";

  // A source that throws: the exception comes out of step_stamped once the engine has
  // ended the step, which holds no lock and wrote nothing; the statement runs again.
  const auto throwing = [&]() -> Result<std::string> { throw std::runtime_error("clock broke"); };
  EXPECT_THROW((void)conn.step_stamped(insert, TurnStampSource(throwing)), std::runtime_error);
  EXPECT_FALSE(conn.holds_write_lock()) << "the throw left the statement's transaction open";
  insert.reset();
  EXPECT_EQ(rows(), 1);
  ASSERT_OK(conn.step_stamped(insert, TurnStampSource(answer)));
  insert.reset();
  EXPECT_EQ(rows(), 2);
}

// A stamped statement evaluates korvane_turn_stamp() exactly once and changes exactly one
// row. A second evaluation fails the statement before it writes or asks the source again;
// a write without one is rolled back by the commit; a count of rows other than one fails
// the step once the statement has ended. Each failure names how the statement strayed, as
// an error of ours, not as the engine's refusal of a statement.
TEST(Sql, AStampedStatementEvaluatesTheStampOnceAndChangesOneRow) {
  TempDir dir;
  Connection conn = open_scratch(dir);
  ASSERT_OK(conn.execute("CREATE TABLE t (k INTEGER PRIMARY KEY, stamp TEXT NOT NULL)"));
  ASSERT_OK(conn.execute("INSERT INTO t VALUES (1, 'first')"));
  const auto rows = [&] {
    auto stmt = expect_ok(conn.prepare("SELECT COUNT(*) FROM t"));
    EXPECT_TRUE(expect_ok(stmt.step()));
    return stmt.column_int64(0);
  };
  const struct {
    const char* name;
    const char* text;
    int asked;           // of the source
    int64_t rows_after;  // in t
    const char* says;    // in the failure; none for a sound statement
  } cases[] = {
      {"once, one row", "INSERT INTO t (stamp) VALUES (korvane_turn_stamp())", 1, 2, nullptr},
      {"twice in one row",
       "INSERT INTO t (stamp) VALUES (korvane_turn_stamp() || korvane_turn_stamp())", 1, 1,
       "evaluated more than once"},
      {"once per row of two",
       "INSERT INTO t (stamp) SELECT korvane_turn_stamp() FROM (VALUES (1), (2))", 1, 1,
       "evaluated more than once"},
      {"no row changed", "INSERT OR IGNORE INTO t VALUES (1, korvane_turn_stamp())", 1, 1,
       "changed 0 rows"},
      {"a row written without it",
       "INSERT INTO t (stamp) SELECT CASE WHEN k < 0 THEN korvane_turn_stamp() ELSE 'x' END "
       "FROM t WHERE k = 1",
       0, 1, "without evaluating"},
      {"two rows under one evaluation",
       "INSERT INTO t (stamp) SELECT (SELECT korvane_turn_stamp()) FROM (VALUES (1), (2))", 1, 3,
       "changed 2 rows"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_OK(conn.execute("DELETE FROM t WHERE k > 1"));
    int asked = 0;
    const auto answer = [&]() -> Result<std::string> {
      ++asked;
      return std::string("s");
    };
    auto stmt = expect_ok(conn.prepare(c.text));
    auto stepped = conn.step_stamped(stmt, TurnStampSource(answer));
    stmt.reset();
    EXPECT_EQ(asked, c.asked);
    EXPECT_EQ(rows(), c.rows_after);
    EXPECT_FALSE(conn.in_transaction());
    if (c.says == nullptr) {
      EXPECT_TRUE(stepped.has_value()) << stepped.error().message();
      continue;
    }
    ASSERT_FALSE(stepped.has_value());
    EXPECT_EQ(engine_error_of(stepped.error()).origin, EngineError::Origin::kOther);
    EXPECT_NE(stepped.error().message().find(c.says), std::string::npos)
        << stepped.error().message();
  }
  // The guard leaves with its step: a plain commit afterwards is the engine's as ever.
  ASSERT_OK(conn.execute("INSERT INTO t (stamp) VALUES ('plain')"));
}

// korvane_json_member returns a member as written, NUL and all, where json_extract ends a
// string at its first \u0000; it agrees with json_extract on what is absent and on a
// number's value (rounded correctly: the engine's CAST of 0.894857613723334 is a bit off),
// and one connection's cached parse never leaks into the next row's answer.
TEST(Sql, JsonMemberReadsAStringMemberWholeAndOtherMembersAsWritten) {
  TempDir dir;
  Connection conn = open_scratch(dir);
  auto stmt = expect_ok(conn.prepare("SELECT korvane_json_member(?1, ?2)"));
  struct Case {
    Value json;
    std::string key;
    Value want;  // a text, a number, or Null
  };
  const std::string payload =
      R"({"s":"n\u0000ul","e":"","q":"a\"\\\u00e9\ud83d\ude00",)"
      R"("n":-1.5e3,"w":0.894857613723334,"i":-7,"t":true,"z":null,"o":{"k":"x\u0000"},"d":"one","d":"two"})";
  const Case cases[] = {
      {payload, "s", std::string("n\0ul", 4)},
      {payload, "e", std::string()},  // the empty text, not NULL
      {payload, "q", std::string("a\"\\\xc3\xa9\xf0\x9f\x98\x80")},
      {payload, "n", -1500.0},
      {payload, "w", 0.894857613723334},
      {payload, "i", int64_t{-7}},
      {payload, "t", std::string("true")},
      {payload, "o", std::string(R"({"k":"x\u0000"})")},
      {payload, "d", std::string("one")},  // the first of duplicate keys, as json_extract
      {payload, "z", Null{}},
      {payload, "absent", Null{}},
      {std::string("[1, 2]"), "0", Null{}},
      {std::string(R"( {"s" : "x"} )"), "s", std::string("x")},
      {Null{}, "s", Null{}},
  };
  for (const Case& c : cases) {
    stmt.reset();
    ASSERT_OK(stmt.bind(1, c.json));
    ASSERT_OK(stmt.bind_text(2, c.key));
    ASSERT_TRUE(expect_ok(stmt.step())) << c.key;
    EXPECT_EQ(expect_ok(stmt.column_value(0)), c.want) << c.key;
  }
  for (auto [json, key] : {std::pair<Value, Value>{std::string("{\"s\":"), std::string("s")},
                           {std::string("{}"), int64_t{1}}}) {
    stmt.reset();
    ASSERT_OK(stmt.bind(1, json));
    ASSERT_OK(stmt.bind(2, key));
    auto refused = stmt.step();
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().message().find("korvane_json_member") != std::string::npos)
        << refused.error().message();
  }
}

// A connection waiting for a lock asks for it again every few milliseconds, so it finds
// the short gaps that work holding the lock in steps leaves, and gives up when the busy
// timeout has passed on the clock, whatever number of asks that took: a loaded machine
// stretches every sleep, and so the asks a timeout takes.
TEST(Sql, TheBusyHandlerAsksOftenUntilTheTimeoutHasPassed) {
  using std::chrono::microseconds;
  using std::chrono::milliseconds;
  const milliseconds timeout(kBusyTimeoutMillis);
  struct Case {
    const char* name;
    int count;
    std::chrono::nanoseconds waited;
    microseconds want;
  };
  const Case cases[] = {
      {"first ask", 0, {}, milliseconds(1)},
      {"early asks come quicker", 3, milliseconds(4), milliseconds(2)},
      {"then a steady poll", 4, milliseconds(6), milliseconds(kLockPollMillis)},
      {"asks whose sleeps add up to the timeout, 1 s in", 1004, milliseconds(1000),
       milliseconds(kLockPollMillis)},
      {"the last sleep ends at the deadline", 900, timeout - microseconds(1500),
       microseconds(1500)},
      {"at the deadline", 900, timeout, {}},
      {"few asks, stretched past the deadline", 20, timeout + milliseconds(1), {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TEST_lock_wait(c.count, c.waited), c.want) << c.name;
  }
}

TEST(Sql, LedgerConnectionsCarryTheirSettings) {
  TempDir dir;
  const std::string path = dir.file("kb.db");
  Connection writer = expect_ok(open_connection(path, Connection::Access::kReadWriteCreate));
  ASSERT_OK(configure_ledger_connection(writer, -4096));
  Connection reader = expect_ok(open_ledger_reader(path, std::nullopt));
  struct Case {
    const char* pragma;
    int64_t writer, reader;
  };
  const Case cases[] = {
      {"synchronous", 1, 1},
      {"foreign_keys", 1, 1},
      {"recursive_triggers", 0, 0},
      {"analysis_limit", 400, 400},
      {"cache_size", -4096, -2000},  // the reader kept the engine's
                                     // default
      {"query_only", 0, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pragma_int(writer, c.pragma), c.writer) << c.pragma;
    EXPECT_EQ(pragma_int(reader, c.pragma), c.reader) << c.pragma;
  }
  auto mode = expect_ok(reader.prepare("PRAGMA journal_mode"));
  ASSERT_TRUE(expect_ok(mode.step()));
  EXPECT_EQ(mode.column_text(0), "wal");
  // The busy handler, which no pragma reports (connection_setup.h, invariant 1).
  EXPECT_TRUE(korvane::testing::waits_out_a_brief_writer(writer, path));
  EXPECT_TRUE(korvane::testing::waits_out_a_brief_writer(reader, path));

  EXPECT_TRUE(std::filesystem::equivalent(reader.main_file_path(), path));
  Connection memory = expect_ok(open_connection(":memory:", Connection::Access::kReadWriteCreate));
  EXPECT_EQ(memory.main_file_path(), "");  // nothing a second connection could open

  ASSERT_OK(writer.execute("CREATE TABLE t (x)"));
  auto refused = reader.execute("INSERT INTO t VALUES (1)");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(engine_error_of(refused.error()).code & 0xff, SQLITE_READONLY);
}

}  // namespace
}  // namespace korvane::sql
