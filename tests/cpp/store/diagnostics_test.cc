// The diagnostic query of a handle: values as stored, only the first statement, writes
// refused, nothing one call leaves behind reaching the next, a vanished file, a text
// without a statement; and the handle's other maintenance senders (checkpoint, the
// extra-field index registration and its pre-check).
#include "store/diagnostics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "database.h"
#include "sql/connection.h"
#include "sql/engine_error.h"
#include "sql/statement.h"
#include "store/validation.h"
#include "support/test_support.h"

namespace korvane {
namespace {

using testing::expect_ok;
using testing::TempDir;

constexpr int kSqliteReadOnly = 8;  // the engine's primary code for a refused write

class DiagnosticsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("kb.db");
    Tuning tuning;
    tuning.snapshot_cadence.mode = SnapshotCadence::Mode::kOff;
    db_ = expect_ok(Database::open_tuned(path_, tuning));
  }
  void TearDown() override {
    if (db_) (void)Database::close(std::move(db_));
  }

  Result<std::vector<SqlRow>> query(std::string_view sql, std::vector<SqlValue> params = {}) {
    return db_->diagnostic_query(sql, params);
  }
  std::vector<SqlRow> rows(std::string_view sql, std::vector<SqlValue> params = {}) {
    return expect_ok(query(sql, std::move(params)));
  }
  void add_concept(std::string id, std::string title) {
    ASSERT_OK(db_->upsert_concept(ConceptUpsert{.id = std::move(id),
                                                .title = std::move(title),
                                                .valid_from = "2024-01-01T00:00:00.000000Z"}));
  }

  TempDir dir_;
  std::string path_;
  std::unique_ptr<Database> db_;
};

SqlRow row(std::initializer_list<SqlValue> values) {
  return SqlRow(values);
}

TEST_F(DiagnosticsTest, ValuesComeBackAsStoredAndParametersBindByPosition) {
  add_concept("c1", "first");
  const SqlBlob blob = {0x00, 0xff};
  const std::string with_nul("p\0q", 3);  // text is read by its length
  EXPECT_EQ(
      rows("SELECT 1, 'a', NULL, 2.5, x'00ff', ?1, ?2, ?3", {int64_t{-7}, with_nul, SqlBlob{}}),
      (std::vector<SqlRow>{row({int64_t{1}, std::string("a"), SqlNull{}, 2.5, blob, int64_t{-7},
                                with_nul, SqlBlob{}})}));
  // A named parameter takes the value at its position number.
  EXPECT_EQ(rows("SELECT :first + :second", {int64_t{2}, int64_t{3}}),
            (std::vector<SqlRow>{row({int64_t{5}})}));
  // Timestamps are the stored canonical text, nothing interpreted.
  EXPECT_EQ(rows("SELECT valid_from, valid_to FROM concepts WHERE id = ?1", {std::string("c1")}),
            (std::vector<SqlRow>{row({std::string("2024-01-01T00:00:00.000000Z"),
                                      std::string("9999-12-31T23:59:59.999999Z")})}));
  EXPECT_EQ(rows("SELECT id FROM concepts WHERE id = 'absent'"), std::vector<SqlRow>{});
  // More values than the statement has placeholders.
  auto surplus = query("SELECT ?1", {int64_t{1}, int64_t{2}});
  ASSERT_FALSE(surplus.has_value());
  EXPECT_EQ(surplus.error().kind(), ErrorKind::Engine);
}

TEST_F(DiagnosticsTest, OnlyTheFirstStatementRuns) {
  add_concept("c1", "first");
  EXPECT_EQ(rows("SELECT 1; SELECT 2"), (std::vector<SqlRow>{row({int64_t{1}})}));
  EXPECT_EQ(rows(" ; -- nothing yet\n; SELECT 3; DELETE FROM concepts"),
            (std::vector<SqlRow>{row({int64_t{3}})}));
  EXPECT_EQ(rows("SELECT COUNT(*) FROM concepts"), (std::vector<SqlRow>{row({int64_t{1}})}));
}

TEST_F(DiagnosticsTest, WritesAreRefusedAndChangeNothing) {
  add_concept("c1", "first");
  // The connection is kept from a read while another connection changes the schema:
  // the engine first reports the changed schema for a write, which must not hide the
  // refusal.
  rows("SELECT id FROM concepts");
  ASSERT_OK(db_->register_extra_index("$.owner"));
  for (std::string_view write : {
           "INSERT INTO kv_store (key, value, updated_at) VALUES "
           "('k', 'v', '2024-01-01T00:00:00.000000Z')",
           "UPDATE concepts SET title = 'changed'",
           "DELETE FROM concepts",
           "CREATE TABLE scratch (x)",
       }) {
    auto refused = query(write);
    ASSERT_FALSE(refused.has_value()) << write;
    const EngineError* engine = sql::engine_error_of(refused.error());
    ASSERT_NE(engine, nullptr) << refused.error().message();
    EXPECT_EQ(engine->code & 0xff, kSqliteReadOnly) << write << ": " << engine->message;
  }
  EXPECT_EQ(rows("SELECT title FROM concepts"), (std::vector<SqlRow>{row({std::string("first")})}));
  EXPECT_EQ(rows("SELECT COUNT(*) FROM kv_store"), (std::vector<SqlRow>{row({int64_t{0}})}));
}

// A read-only open stops writes to the store's file, but the engine would still let
// VACUUM INTO write a copy of the store anywhere, let two pragmas move the files of every
// connection in the process, and turn a journal-mode change or a checkpoint into a
// "disk I/O error". Each is refused with a reason before it touches
// a file; what a read-only connection may do stays allowed.
TEST_F(DiagnosticsTest, NoStatementWritesAFile) {
  add_concept("c1", "first");
  const std::string copy = dir_.file("copy.db");
  struct Case {
    const char* name;
    std::string sql;
    std::vector<SqlValue> params;
    const char* reason;
  };
  const Case refused[] = {
      {"vacuum into a literal", "VACUUM INTO '" + copy + "'", {}, "VACUUM INTO would write"},
      {"vacuum into a parameter", "VACUUM main INTO ?1", {copy}, "VACUUM INTO would write"},
      {"journal mode", "PRAGMA journal_mode = DELETE", {}, "cannot change the journal mode"},
      {"journal mode of main", "pragma MAIN.Journal_Mode=wal", {}, "cannot change the journal"},
      {"checkpoint", "PRAGMA wal_checkpoint(TRUNCATE)", {}, "cannot checkpoint"},
      {"temporary directory",
       "PRAGMA temp_store_directory = '" + dir_.path().string() + "'",
       {},
       "PRAGMA temp_store_directory would move"},
      {"temporary directory, cleared",
       "PRAGMA main.TEMP_STORE_DIRECTORY = ''",
       {},
       "would move where every connection"},
      {"data directory",
       "PRAGMA data_store_directory('" + dir_.path().string() + "')",
       {},
       "PRAGMA data_store_directory would move"},
  };
  const auto listing = [&] {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  };
  const std::vector<std::string> before = listing();
  for (const Case& c : refused) {
    auto result = query(c.sql, c.params);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().kind(), ErrorKind::Engine) << c.name;
    EXPECT_NE(result.error().message().find(c.reason), std::string::npos)
        << c.name << ": " << result.error().message();
    EXPECT_EQ(listing(), before) << c.name;
  }
  EXPECT_EQ(rows("PRAGMA journal_mode"), (std::vector<SqlRow>{row({std::string("wal")})}));
  // The process-wide directories are read, and were not moved.
  EXPECT_EQ(rows("PRAGMA temp_store_directory"), std::vector<SqlRow>{});
  EXPECT_EQ(rows("PRAGMA data_store_directory"), std::vector<SqlRow>{});
  EXPECT_EQ(rows("CREATE TEMP TABLE scratch (x)"), std::vector<SqlRow>{});
  EXPECT_EQ(rows("ATTACH ':memory:' AS scratch_db"), std::vector<SqlRow>{});
  // Attaching a file that does not exist cannot create it on a read-only connection.
  EXPECT_FALSE(query("ATTACH ?1 AS fresh", {dir_.file("fresh.db")}).has_value());
  EXPECT_EQ(rows("SELECT title FROM concepts"), (std::vector<SqlRow>{row({std::string("first")})}));
  EXPECT_EQ(listing(), before);
}

// A plan opens no transaction, so the engine never notices on its own that another
// connection changed the schema since the kept connection last read it.
TEST_F(DiagnosticsTest, APlanSeesAnIndexMadeAfterTheConnectionReadTheSchema) {
  add_concept("c1", "first");
  rows("SELECT id FROM concepts");
  ASSERT_OK(db_->register_extra_index("$.a.b"));
  const std::vector<SqlRow> plan =
      rows("EXPLAIN QUERY PLAN SELECT id FROM concepts WHERE json_extract(extra, '$.a.b') = 1");
  ASSERT_FALSE(plan.empty());
  const auto* detail = std::get_if<std::string>(&plan.back().back());
  ASSERT_NE(detail, nullptr);
  EXPECT_NE(detail->find("idx_concepts_extra_a_b"), std::string::npos) << *detail;
}

TEST_F(DiagnosticsTest, NothingOneCallLeavesReachesTheNext) {
  // A transaction left open is rolled back: a second BEGIN would fail inside it.
  EXPECT_EQ(rows("BEGIN"), std::vector<SqlRow>{});  // no result columns, no rows
  EXPECT_EQ(rows("BEGIN"), std::vector<SqlRow>{});

  // A temporary table: the next call runs on a fresh connection without it.
  rows("CREATE TEMP TABLE scratch (x)");
  EXPECT_EQ(rows("SELECT COUNT(*) FROM sqlite_temp_master"),
            (std::vector<SqlRow>{row({int64_t{0}})}));

  // An attachment: likewise gone.
  const std::string other = dir_.file("other.db");
  {
    auto conn = expect_ok(sql::Connection::open(other, sql::Connection::Access::kReadWriteCreate));
    ASSERT_OK(conn.execute("CREATE TABLE x (y)"));
  }
  rows("ATTACH ?1 AS other", {other});
  auto gone = query("SELECT COUNT(*) FROM other.x");
  ASSERT_FALSE(gone.has_value());
  EXPECT_NE(gone.error().message().find("no such table"), std::string::npos)
      << gone.error().message();
  EXPECT_EQ(rows("SELECT name FROM pragma_database_list WHERE name NOT IN ('main', 'temp')"),
            std::vector<SqlRow>{});
}

TEST_F(DiagnosticsTest, AVanishedFileIsReportedWithoutAnOpen) {
  std::filesystem::remove(path_);
  auto gone = query("SELECT 1");
  ASSERT_FALSE(gone.has_value());
  const auto* conn = gone.error().as<errors::DiagnosticConn>();
  ASSERT_NE(conn, nullptr) << gone.error().message();
  EXPECT_EQ(conn->path, path_);
  EXPECT_EQ(conn->reason, detail::kDiagnosticMissingFileReason);
  EXPECT_FALSE(std::filesystem::exists(path_));  // nothing created it again
  db_.reset();  // the file is gone; close has nothing to write the snapshot beside
}

TEST_F(DiagnosticsTest, ATextWithoutAStatementIsRefused) {
  for (std::string_view blank : {"", "  \n", "-- only a comment", "/* c */ ;"}) {
    auto refused = query(blank);
    ASSERT_FALSE(refused.has_value()) << blank;
    EXPECT_NE(refused.error().message().find("holds no statement"), std::string::npos)
        << refused.error().message();
  }
}

// The binding checks texts with holds_sql_statement before the core runs them; it must
// say "no statement" exactly when the engine prepares none.
TEST(HoldsSqlStatement, AgreesWithTheEngine) {
  auto conn =
      expect_ok(sql::Connection::open(":memory:", sql::Connection::Access::kReadWriteCreate));
  using namespace std::string_view_literals;
  for (std::string_view text : {
           ""sv,
           " \t\n\f\r"sv,
           ";"sv,
           " ; ;\n;"sv,
           "-- only"sv,
           "-- a\n-- b"sv,
           "/* c */"sv,
           "/* unterminated"sv,
           "/* a */ -- b\n ; "sv,
           "--\nSELECT 1"sv,
           "/* c */SELECT 1"sv,
           "SELECT 1"sv,
           ";SELECT 1"sv,
           "\0SELECT 1"sv,
           " \0SELECT 1"sv,
           "-- c\0\nSELECT 1"sv,
           "\vSELECT 1"sv,
           "-"sv,
           "/"sv,
           "x"sv,
       }) {
    auto prepared = conn.prepare_first(text);
    const bool engine_found_none = prepared.has_value() && !prepared->has_value();
    EXPECT_EQ(holds_sql_statement(text), !engine_found_none)
        << "text of " << text.size() << " bytes: " << std::string(text);
  }
}

// ---- the other maintenance senders ----

TEST_F(DiagnosticsTest, ExtraIndexPathsAreCheckedBeforeQueueing) {
  for (std::string_view bad : {"", "$.", "$.a..b", "$.a.", "a.b", "$.a-b"}) {
    Status refused = db_->register_extra_index(bad);
    ASSERT_FALSE(refused.has_value()) << bad;
    EXPECT_NE(refused.error().as<errors::InvalidExtraPath>(), nullptr) << bad;
    auto conflict = db_->extra_index_conflict(bad);
    ASSERT_FALSE(conflict.has_value()) << bad;
    EXPECT_NE(conflict.error().as<errors::InvalidExtraPath>(), nullptr) << bad;
  }
  EXPECT_EQ(db_->metrics().kinds[static_cast<size_t>(CommandKind::RegisterExtraIndex)].turns, 0u);

  EXPECT_EQ(expect_ok(db_->extra_index_conflict("$.a.b")), std::nullopt);
  ASSERT_OK(db_->register_extra_index("$.a.b"));
  EXPECT_EQ(expect_ok(db_->extra_index_conflict("$.a.b")), std::nullopt);  // its own index
  const std::optional<std::string> reason = expect_ok(db_->extra_index_conflict("$.A_b"));
  ASSERT_TRUE(reason.has_value());
  EXPECT_NE(reason->find("path '$.A_b' maps to index idx_concepts_extra_a_b, which already "
                         "exists over '$.a.b'"),
            std::string::npos)
      << *reason;
}

TEST_F(DiagnosticsTest, CheckpointThroughTheHandle) {
  add_concept("c1", "first");
  const CheckpointReport report = expect_ok(db_->checkpoint());
  EXPECT_FALSE(report.busy);
  EXPECT_EQ(report.log_frames, 0u);
  EXPECT_GT(report.checkpointed_frames, 0u);
  EXPECT_EQ(db_->metrics().kinds[static_cast<size_t>(CommandKind::Checkpoint)].turns, 1u);
}

}  // namespace
}  // namespace korvane
