// A compile overtaken by another connection's schema change (statement.h, invariant 4).
// Compiling a statement that reaches a full-text table connects the table's module,
// which reads its own state through statements of its own, each in a read transaction
// of its own; a schema change committed just before that read fails the whole compile.
// Here another connection commits a change from inside this connection's authorizer
// when the module asks for the data version, the first of its reads, so every armed
// compile is overtaken.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <string>
#include <string_view>

#include "sql/statement.h"
#include "support/test_support.h"

namespace korvane::sql {
namespace {

using korvane::testing::expect_ok;
using korvane::testing::TempDir;

struct CloseRaw {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using RawConnection = std::unique_ptr<sqlite3, CloseRaw>;

RawConnection open_raw(const std::string& path) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr),
            SQLITE_OK);
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, 5000);
  return RawConnection(db);
}

void run(sqlite3* db, const char* sql) {
  ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
}

int64_t count(sqlite3* db, const std::string& sql) {
  auto stmt = expect_ok(Statement::prepare_on(db, sql));
  EXPECT_TRUE(expect_ok(stmt.step()));
  return stmt.column_int64(0);
}

// A table with an external-content full-text index kept by a trigger, as `concepts` is.
constexpr const char* kSchema =
    "PRAGMA journal_mode = WAL;"
    "CREATE TABLE t (id INTEGER PRIMARY KEY, body TEXT);"
    "CREATE VIRTUAL TABLE t_fts USING fts5(body, content = 't', content_rowid = 'id');"
    "CREATE TRIGGER t_fts_insert AFTER INSERT ON t BEGIN "
    "INSERT INTO t_fts (rowid, body) VALUES (NEW.id, NEW.body); END;";

// Commits a schema change through `other` each time the full-text module of this
// connection starts reading its state, while `remaining` lasts (negative: without end).
struct SchemaChurn {
  sqlite3* other = nullptr;
  int remaining = 0;
  int commits = 0;
  static int authorize(void* self, int action, const char* name, const char*, const char*,
                       const char*) {
    auto& churn = *static_cast<SchemaChurn*>(self);
    const bool module_reads =
        action == SQLITE_PRAGMA && name != nullptr && std::string_view(name) == "data_version";
    if (module_reads && churn.remaining != 0) {
      if (churn.remaining > 0) --churn.remaining;
      const std::string name = "churn_" + std::to_string(churn.commits++);
      const std::string sql = "CREATE TABLE " + name + " (x); DROP TABLE " + name + ";";
      sqlite3_exec(churn.other, sql.c_str(), nullptr, nullptr, nullptr);
    }
    return SQLITE_OK;
  }
};

TEST(SchemaRace, AWriteAndAFullTextReadCompiledWhileAnotherConnectionChangesTheSchemaSucceed) {
  TempDir dir;
  const std::string path = dir.file("race.db");
  RawConnection writer = open_raw(path);
  RawConnection other = open_raw(path);
  run(writer.get(), kSchema);
  run(other.get(), "PRAGMA synchronous = OFF");
  auto insert = expect_ok(Statement::prepare_on(writer.get(), "INSERT INTO t (body) VALUES (?1)"));
  ASSERT_OK(insert.bind_text(1, "first words"));
  ASSERT_OK(insert.run());
  run(other.get(), "CREATE TABLE unrelated (x)");  // the insert's compile is now stale

  // Three in a row: more than the engine's own one retry of a prepare.
  SchemaChurn churn{.other = other.get(), .remaining = 3};
  sqlite3_set_authorizer(writer.get(), &SchemaChurn::authorize, &churn);
  insert.reset();
  ASSERT_OK(insert.bind_text(1, "second words"));
  ASSERT_OK(insert.run());  // the step compiles the statement again
  EXPECT_EQ(churn.remaining, 0);

  // A fresh prepare on a connection that has not read the schema yet.
  RawConnection reader = open_raw(path);
  churn.remaining = 3;
  sqlite3_set_authorizer(reader.get(), &SchemaChurn::authorize, &churn);
  auto match = expect_ok(
      Statement::prepare_on(reader.get(), "SELECT COUNT(*) FROM t_fts WHERE t_fts MATCH 'words'"));
  EXPECT_EQ(churn.remaining, 0);
  ASSERT_TRUE(expect_ok(match.step()));
  EXPECT_EQ(match.column_int64(0), 2);

  // A schema that never stops changing still ends the step, with the engine's error,
  // and nothing written.
  churn.remaining = -1;
  run(other.get(), "DROP TABLE unrelated");
  insert.reset();
  ASSERT_OK(insert.bind_text(1, "third words"));
  auto refused = insert.run();
  ASSERT_FALSE(refused.has_value());
  const auto* engine = refused.error().as<errors::Engine>();
  ASSERT_NE(engine, nullptr) << refused.error().message();
  EXPECT_EQ(engine->error.code & 0xff, SQLITE_SCHEMA) << refused.error().message();
  EXPECT_GE(churn.commits, 6 + kSchemaRaceAttempts);
  sqlite3_set_authorizer(writer.get(), nullptr, nullptr);
  sqlite3_set_authorizer(reader.get(), nullptr, nullptr);
  EXPECT_EQ(count(writer.get(), "SELECT COUNT(*) FROM t"), 2);
  EXPECT_EQ(count(writer.get(), "SELECT COUNT(*) FROM t_fts WHERE t_fts MATCH 'words'"), 2);
}

}  // namespace
}  // namespace korvane::sql
