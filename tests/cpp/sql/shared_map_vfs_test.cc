// The readers' shared map: one map per file, reads that follow every change of the file
// under it (growth past what the map saw, pages rewritten by a checkpoint, a file cut
// short by one), and the map gone with its last reader.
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
  EXPECT_EQ(TEST_shared_maps(), maps_before + 1);
  EXPECT_EQ(mmap_size(*first), kWholeFileMapBytes);
  Connection copying = expect_ok(open_ledger_reader(path, std::nullopt));
  EXPECT_EQ(mmap_size(copying), 0);
  EXPECT_EQ(TEST_shared_maps(), maps_before + 1);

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
  EXPECT_EQ(TEST_shared_maps(), maps_before + 1);
  ASSERT_OK(second->close());
  EXPECT_EQ(TEST_shared_maps(), maps_before);
}

}  // namespace
}  // namespace korvane::sql
