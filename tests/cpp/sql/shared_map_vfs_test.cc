// The shared maps: one map per file and one per WAL, reads that follow every change of the
// file under them (growth past what the map saw, pages rewritten by a checkpoint, a file
// cut short by one, frames still in the WAL), the maps gone with their last connection,
// and writers taking turns that read each other's pages out of the maps.
#include "sql/shared_map_vfs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "sql/connection.h"
#include "sql/connection_setup.h"
#include "sql/statement.h"
#include "support/test_support.h"

namespace korvane::sql {
namespace {

using korvane::testing::expect_ok;
using korvane::testing::TempDir;

// What the table holds, down to bytes inside each value.
std::string table_summary(const Connection& conn) {
  auto stmt = expect_ok(conn.prepare(
      "SELECT count(*) || ':' || total(length(v)) || ':' || "
      "total(id * instr(hex(v), 'A7')) || ':' || total(id * instr(hex(v), '3C')) FROM t"));
  EXPECT_TRUE(expect_ok(stmt.step()));
  return std::string(stmt.column_text(0));
}

int64_t mmap_size(const Connection& conn) {
  auto stmt = expect_ok(conn.prepare("PRAGMA mmap_size"));
  EXPECT_TRUE(expect_ok(stmt.step()));
  return stmt.column_int64(0);
}

TEST(SharedMapVfs, ReadersShareOneMapAndFollowTheFileAsItGrowsChangesAndShrinks) {
  TempDir dir;
  const std::string path = dir.file("mapped.db");
  Connection writer = expect_ok(open_connection(path, Connection::Access::kReadWriteCreate));
  ASSERT_OK(configure_ledger_connection(writer, std::nullopt));
  ASSERT_OK(writer.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, v BLOB NOT NULL)"));
  ASSERT_OK(
      writer.execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                     "WHERE i < 500) INSERT INTO t (v) SELECT randomblob(900) FROM n"));
  ASSERT_OK(writer.execute("PRAGMA wal_checkpoint(TRUNCATE)"));

  const size_t maps_before = TEST_shared_maps();
  std::optional<Connection> first(
      expect_ok(open_ledger_reader(path, std::nullopt, {}, ReaderMap::kWholeFile)));
  std::optional<Connection> second(
      expect_ok(open_ledger_reader(path, std::nullopt, {}, ReaderMap::kWholeFile)));
  EXPECT_EQ(TEST_shared_maps(), maps_before + 2);  // the file's and the WAL's
  EXPECT_EQ(mmap_size(*first), kWholeFileMapBytes);
  Connection copying = expect_ok(open_ledger_reader(path, std::nullopt));
  EXPECT_EQ(mmap_size(copying), 0);
  EXPECT_EQ(TEST_shared_maps(), maps_before + 2);

  struct Step {
    const char* name;
    const char* sql;
    int size_change;  // the file's length after the step against before: -1, 0, +1
  };
  // Each step's checkpoint lands its pages in the file under the readers' map; the
  // unchecked steps leave them in the WAL.
  const Step steps[] = {
      {"grow past the map's length",
       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
       "INSERT INTO t (v) SELECT randomblob(900) FROM n; PRAGMA wal_checkpoint(TRUNCATE)",
       +1},
      {"rewrite mapped pages",
       "UPDATE t SET v = randomblob(900) WHERE id % 3 = 0; "
       "PRAGMA wal_checkpoint(TRUNCATE)",
       0},
      {"pages still in the WAL", "UPDATE t SET v = randomblob(900) WHERE id % 5 = 0", 0},
      {"cut the file short",
       "DELETE FROM t WHERE id > 100; VACUUM; PRAGMA wal_checkpoint(TRUNCATE)", -1},
      {"grow again",
       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000) "
       "INSERT INTO t (v) SELECT randomblob(900) FROM n; PRAGMA wal_checkpoint(TRUNCATE)",
       +1},
  };
  for (const Step& step : steps) {
    // The readers have read the whole file as it stood before the step.
    const std::string before = table_summary(writer);
    EXPECT_EQ(table_summary(*first), before) << step.name;
    EXPECT_EQ(table_summary(*second), before) << step.name;
    const auto length = std::filesystem::file_size(path);
    ASSERT_OK(writer.execute_script(step.sql));
    const auto now = std::filesystem::file_size(path);
    EXPECT_EQ((now > length) - (now < length), step.size_change) << step.name;
    const std::string after = table_summary(writer);
    EXPECT_EQ(table_summary(*first), after) << step.name;
    EXPECT_EQ(table_summary(*second), after) << step.name;
    EXPECT_EQ(table_summary(copying), after) << step.name;
  }

  ASSERT_OK(first->close());
  EXPECT_EQ(TEST_shared_maps(), maps_before + 2);
  ASSERT_OK(second->close());
  EXPECT_EQ(TEST_shared_maps(), maps_before);
}

// Two writers through the layer, each write following the other's commit: the engine
// empties each one's page cache at the other's commit, and every page it then reads
// again, from the file or from the WAL, is a copy out of the maps that holds what the
// other wrote (the WAL's frames as they were appended, the file's pages as the
// checkpoints rewrote them).
TEST(SharedMapVfs, WritersTakingTurnsReadEachOthersPagesOutOfTheMaps) {
  TempDir dir;
  const std::string path = dir.file("turns.db");
  Connection writers[2] = {
      expect_ok(open_connection(path, Connection::Access::kReadWriteCreate, {},
                                Connection::FileLayer::kSharedMap)),
      expect_ok(open_connection(path, Connection::Access::kReadWriteCreate, {},
                                Connection::FileLayer::kSharedMap)),
  };
  for (const Connection& writer : writers) {
    ASSERT_OK(configure_ledger_connection(writer, std::nullopt));
  }
  ASSERT_OK(writers[0].execute("CREATE TABLE t (id INTEGER PRIMARY KEY, v BLOB NOT NULL)"));
  ASSERT_OK(writers[0].execute("CREATE INDEX t_v ON t (v)"));
  // Both have read the schema, so the turns below read only pages of the table.
  EXPECT_EQ(table_summary(writers[0]), table_summary(writers[1]));

  const ReadCounts before = TEST_read_counts();
  for (int turn = 0; turn < 24; ++turn) {
    const Connection& writer = writers[turn % 2];
    const Connection& other = writers[(turn + 1) % 2];
    // Rows of several pages each way, an update of the other's rows, and now and then a
    // checkpoint that lands the WAL's frames in the file (and at times starts the WAL
    // over, so that later frames overwrite earlier ones in place).
    ASSERT_OK(writer.execute_script(
        "BEGIN IMMEDIATE; "
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20) "
        "INSERT INTO t (v) SELECT randomblob(700) FROM n; "
        "UPDATE t SET v = randomblob(700) WHERE id % 7 = " +
        std::to_string(turn % 7) + "; COMMIT"));
    if (turn % 5 == 4) {
      ASSERT_OK(writer.execute(turn % 10 == 9 ? "PRAGMA wal_checkpoint(TRUNCATE)"
                                               : "PRAGMA wal_checkpoint(PASSIVE)"));
    }
    EXPECT_EQ(table_summary(other), table_summary(writer)) << "turn " << turn;
    auto check = expect_ok(other.prepare("PRAGMA quick_check"));
    EXPECT_TRUE(expect_ok(check.step())) << "turn " << turn;
    EXPECT_EQ(check.column_text(0), "ok") << "turn " << turn;
  }
  // Nothing a turn read went to the file: the WAL's frames too came out of its map.
  const ReadCounts after = TEST_read_counts();
  EXPECT_GT(after.mapped, before.mapped);
  EXPECT_EQ(after.passed_through, before.passed_through);
}

}  // namespace
}  // namespace korvane::sql
