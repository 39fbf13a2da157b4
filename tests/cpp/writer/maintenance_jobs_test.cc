// The high-priority maintenance commands on a real actor and a real ledger: the WAL
// checkpoint (its counts, a busy pass as a report) and the registration of extra-field
// indexes (idempotent, and refused when another path holds the index name).
#include "writer/maintenance_jobs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "schema/extra_index_sql.h"
#include "sql/connection.h"
#include "sql/engine_error.h"
#include "sql/statement.h"
#include "support/actor_harness.h"
#include "support/test_support.h"

namespace korvane {
namespace {

using testing::ActorHarness;
using testing::expect_ok;
using testing::open_ledger;
using testing::TempDir;

void put(const sql::Connection& conn, const std::string& key) {
  expect_ok(conn.execute("INSERT INTO kv_store (key, value, updated_at) VALUES ('" + key +
                         "', 'v', '2025-01-01T00:00:00.000000Z')"));
}

// ---- checkpoint ----

TEST(Checkpoint, ReportsTheFramesItMovedAndLeavesNone) {
  TempDir dir;
  ActorHarness harness(dir.file("kb.db"));
  // Laying the schema left frames; the first checkpoint moves them, the second finds none.
  const CheckpointReport first = expect_ok(harness.ask(commands::Checkpoint{}));
  EXPECT_FALSE(first.busy);
  EXPECT_EQ(first.log_frames, 0u);
  EXPECT_GT(first.checkpointed_frames, 0u);
  EXPECT_TRUE(first.is_complete());
  const CheckpointReport idle = expect_ok(harness.ask(commands::Checkpoint{}));
  EXPECT_EQ(idle, (CheckpointReport{false, 0, 0}));
}

TEST(Checkpoint, AReaderInTheWayMakesABusyReportNotAFailure) {
  TempDir dir;
  const std::string path = dir.file("kb.db");
  sql::Connection writer = open_ledger(path);
  // No waiting for the reader: the pass gives up at once.
  ASSERT_OK(writer.execute("PRAGMA busy_timeout = 0"));
  put(writer, "before");
  sql::Connection reader = open_ledger(path);
  ASSERT_OK(reader.execute("BEGIN"));
  ASSERT_OK(reader.execute("SELECT COUNT(*) FROM kv_store"));  // holds its snapshot
  put(writer, "after");

  const CheckpointReport busy = expect_ok(checkpoint_wal(writer));
  EXPECT_TRUE(busy.busy);
  EXPECT_GT(busy.log_frames, 0u);
  EXPECT_FALSE(busy.is_complete());

  ASSERT_OK(reader.execute("COMMIT"));
  const CheckpointReport done = expect_ok(checkpoint_wal(writer));
  EXPECT_FALSE(done.busy);
  EXPECT_EQ(done.log_frames, 0u);
}

TEST(Checkpoint, OutsideWalModeTheEnginesNegativeCountsReadAsZero) {
  TempDir dir;
  auto conn = expect_ok(
      sql::Connection::open(dir.file("plain.db"), sql::Connection::Access::kReadWriteCreate));
  ASSERT_OK(conn.execute("CREATE TABLE t (x)"));  // rollback journal: counts are -1
  const WalCheckpointPass pass = expect_ok(run_wal_checkpoint(conn, "PRAGMA wal_checkpoint(FULL)"));
  EXPECT_FALSE(pass.busy);
  EXPECT_EQ(pass.log_frames, 0u);
  EXPECT_EQ(pass.checkpointed_frames, 0u);
  // A pragma that returns no row reads as an idle pass.
  const WalCheckpointPass none = expect_ok(run_wal_checkpoint(conn, "SELECT 1, 2, 3 WHERE 0"));
  EXPECT_FALSE(none.busy);
  // A column of another storage class counts as 0.
  const WalCheckpointPass text = expect_ok(run_wal_checkpoint(conn, "SELECT 'x', 'y', 4"));
  EXPECT_FALSE(text.busy);
  EXPECT_EQ(text.log_frames, 0u);
  EXPECT_EQ(text.checkpointed_frames, 4u);
}

// ---- register_extra_index ----

// name -> stored definition of every index over a field of `extra`, by name.
std::vector<std::pair<std::string, std::string>> extra_indexes(const sql::Connection& conn) {
  auto stmt = expect_ok(
      conn.prepare("SELECT name, sql FROM sqlite_master WHERE type = 'index' AND name LIKE "
                   "'idx_concepts_extra_%' ORDER BY name"));
  std::vector<std::pair<std::string, std::string>> out;
  while (expect_ok(stmt.step()))
    out.emplace_back(stmt.column_string(0), stmt.column_string(1));
  return out;
}

std::string index_over(const std::string& name, const std::string& path) {
  return "CREATE INDEX " + name + " ON concepts (json_extract(extra, '" + path + "'))";
}

TEST(RegisterExtraIndex, SamePathTwiceIsOneIndexAndACollidingPathIsRefused) {
  TempDir dir;
  ActorHarness harness(dir.file("kb.db"));
  const auto before = extra_indexes(harness.ledger());

  struct Case {
    std::string path;
    std::string holder;  // empty: accepted; else the path the refusal must name
  };
  const Case cases[] = {
      {"$.a.b", ""},      {"$.a.b", ""},         // a second registration changes nothing
      {"$.a_b", "$.a.b"},                        // dots and underscores give one name
      {"$.Name", ""},     {"$.name", "$.Name"},  // so do capitals
      {"$.Name", ""},
  };
  for (const Case& c : cases) {
    Status done = harness.ask(commands::RegisterExtraIndex{c.path});
    if (c.holder.empty()) {
      EXPECT_TRUE(done.has_value()) << c.path << ": " << done.error().message();
      continue;
    }
    ASSERT_FALSE(done.has_value()) << c.path;
    const EngineError* engine = sql::engine_error_of(done.error());
    ASSERT_NE(engine, nullptr) << done.error().message();
    EXPECT_NE(engine->message.find("path '" + c.path + "' maps to index"), std::string::npos)
        << engine->message;
    EXPECT_NE(engine->message.find("already exists over '" + c.holder + "'"), std::string::npos)
        << engine->message;
  }

  auto expected = before;
  expected.emplace_back("idx_concepts_extra_a_b", index_over("idx_concepts_extra_a_b", "$.a.b"));
  expected.emplace_back("idx_concepts_extra_name", index_over("idx_concepts_extra_name", "$.Name"));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(extra_indexes(harness.ledger()), expected);
}

TEST(RegisterExtraIndex, ANameHeldByAnotherObjectIsRefused) {
  TempDir dir;
  ActorHarness harness(dir.file("kb.db"));
  ASSERT_OK(harness.ledger().execute("CREATE TABLE IDX_concepts_extra_t (x)"));
  Status done = harness.ask(commands::RegisterExtraIndex{"$.t"});
  ASSERT_FALSE(done.has_value());
  EXPECT_NE(done.error().message().find("is already the name of table \"IDX_concepts_extra_t\""),
            std::string::npos)
      << done.error().message();
}

TEST(RegisterExtraIndex, OnlyOurOwnDefinitionTellsAPath) {
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {"CREATE INDEX idx_concepts_extra_a ON concepts (json_extract(extra, '$.a'))", "$.a"},
      {"CREATE INDEX idx_concepts_extra_a ON concepts (json_extract(extra, '$.A.b_1'))", "$.A.b_1"},
      {"CREATE INDEX idx_concepts_extra_a ON concepts (json_extract(title, '$.a'))", std::nullopt},
      {"CREATE INDEX idx_concepts_extra_a ON links (json_extract(extra, '$.a'))", std::nullopt},
      {"CREATE INDEX idx_concepts_extra_a ON concepts (json_extract(extra, '$.a'), id)",
       std::nullopt},
      {"CREATE INDEX idx_concepts_extra_a ON concepts (json_extract(extra, '$.a') || 'x'))",
       std::nullopt},
      {"CREATE UNIQUE INDEX i ON concepts (json_extract(extra, '$.a'))", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, path] : cases) {
    EXPECT_EQ(schema::extra_index_path_of(text), path) << text;
  }
}

}  // namespace
}  // namespace korvane
