// The shared maps: one map per file and one per WAL, reads that follow every change of the
// file under them (growth past what the map saw, pages rewritten by a checkpoint, a file
// cut short by one, frames still in the WAL), the maps gone with their last connection,
// writers taking turns that read each other's pages out of the maps, the locks of every
// connection of the process kept whatever the layer opens and closes, and a file another
// process cut short read as a short read, not a signal.
#include "sql/shared_map_vfs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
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
Result<std::string> summary_or_error(const Connection& conn) {
  auto stmt = conn.prepare(
      "SELECT count(*) || ':' || total(length(v)) || ':' || "
      "total(id * instr(hex(v), 'A7')) || ':' || total(id * instr(hex(v), '3C')) FROM t");
  if (!stmt) return fail(std::move(stmt.error()));
  if (auto row = stmt->step(); !row) return fail(std::move(row.error()));
  return std::string(stmt->column_text(0));
}
std::string table_summary(const Connection& conn) {
  return expect_ok(summary_or_error(conn));
}

constexpr const char* kFillTable =
    "CREATE TABLE IF NOT EXISTS t (id INTEGER PRIMARY KEY, v BLOB NOT NULL); "
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
    "INSERT INTO t (v) SELECT randomblob(900) FROM n";

// Whether another process that asks for the lock a connection takes to write the file
// alone, as a closing connection does to learn that it is the file's last, is refused:
// it is while any connection of this process holds its shared lock on the file.
bool another_process_is_refused_the_file(const std::string& path) {
  constexpr off_t kSharedFirst = 0x40000000 + 2;  // the engine's shared-lock bytes
  constexpr off_t kSharedSize = 510;
  const pid_t child = ::fork();
  if (child == 0) {
    const int fd = ::open(path.c_str(), O_RDWR);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = kSharedFirst;
    lock.l_len = kSharedSize;
    ::_exit(fd >= 0 && ::fcntl(fd, F_SETLK, &lock) != 0 ? 0 : 1);  // holds it on exit
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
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
    const ReadCounts read_before = TEST_read_counts();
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
    // The readers learned the lengths another connection gave the file and the WAL when
    // their transactions started (the writer opens the file without the layer, which sees
    // its growth no more than another process's): nothing they read went to the file.
    EXPECT_EQ(TEST_read_counts().passed_through, read_before.passed_through) << step.name;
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

// A POSIX lock belongs to the process, and closing any descriptor of the file drops all of
// the process's locks on it: after each step, another process must still be refused the
// file while a connection of this process is open on it, whichever connections the layer
// opened, mapped and closed meanwhile. The caller's own connection (the engine's VFS, as
// sqlite3 in Python opens it) comes first, so every map is made while it holds its lock.
TEST(SharedMapVfs, TheProcessKeepsItsLocksWhateverTheLayerMapsAndCloses) {
  TempDir dir;
  const std::string path = dir.file("locks.db");
  {
    Connection setup = expect_ok(open_connection(path, Connection::Access::kReadWriteCreate));
    ASSERT_OK(configure_ledger_connection(setup, std::nullopt));
    ASSERT_OK(setup.execute_script(kFillTable));
  }
  ASSERT_FALSE(another_process_is_refused_the_file(path));  // the probe itself
  std::optional<Connection> plain;
  std::optional<Connection> layer[3];
  const auto open_layer = [&](int n) {
    layer[n].emplace(expect_ok(open_ledger_reader(path, std::nullopt, {}, ReaderMap::kWholeFile)));
    table_summary(*layer[n]);
  };
  struct Step {
    const char* name;
    std::function<void()> run;
    bool refused;  // whether another process is refused the file after the step
  };
  const Step steps[] = {
      {"a plain connection reads",
       [&] {
         plain.emplace(expect_ok(open_connection(path, Connection::Access::kReadWriteCreate)));
         table_summary(*plain);
       },
       true},
      {"a layer connection maps the file and the WAL", [&] { open_layer(0); }, true},
      {"a second layer connection shares the maps", [&] { open_layer(1); }, true},
      {"the second one closes", [&] { layer[1].reset(); }, true},
      {"the layer's last connection closes", [&] { layer[0].reset(); }, true},
      {"the file is mapped again", [&] { open_layer(2); }, true},
      {"the plain connection closes", [&] { plain.reset(); }, true},
      {"the last connection closes", [&] { layer[2].reset(); }, false},
  };
  for (const Step& step : steps) {
    step.run();
    EXPECT_EQ(another_process_is_refused_the_file(path), step.refused) << step.name;
  }
}

// Where the thread that makes a map cannot take a descriptor table of its own (a sandbox
// refusing unshare), the file gets no map and the engine reads it.
TEST(SharedMapVfs, WithoutADescriptorTableOfItsOwnTheEngineReadsTheFile) {
  TempDir dir;
  const std::string path = dir.file("unmapped.db");
  Connection writer = expect_ok(open_connection(path, Connection::Access::kReadWriteCreate));
  ASSERT_OK(configure_ledger_connection(writer, std::nullopt));
  ASSERT_OK(writer.execute_script(kFillTable));
  const size_t maps_before = TEST_shared_maps();
  const ReadCounts before = TEST_read_counts();
  TEST_refuse_descriptor_tables(true);
  auto reader = open_ledger_reader(path, std::nullopt, {}, ReaderMap::kWholeFile);
  TEST_refuse_descriptor_tables(false);
  ASSERT_OK(reader);
  EXPECT_EQ(TEST_shared_maps(), maps_before);
  EXPECT_EQ(mmap_size(*reader), 0);
  EXPECT_EQ(table_summary(*reader), table_summary(writer));
  EXPECT_EQ(TEST_read_counts().mapped, before.mapped);
}

// A careless script cuts the file or its WAL short under a reader of the layer: the
// reader's next transaction learns the lengths, and a page past the cut is the engine's
// short read (an error), where a map read past the file's end would raise SIGBUS and end
// the process.
TEST(SharedMapVfs, AFileCutShortByAnotherProcessIsAShortReadNotASignal) {
  struct Row {
    const char* name;
    const char* journal_mode;
    const char* then;  // after the table is filled
    const char* cut;   // the file's suffix
  };
  const Row rows[] = {
      // The engine asks the file's size when a transaction starts on an empty WAL.
      {"the file, its WAL empty", "WAL", "PRAGMA wal_checkpoint(TRUNCATE)", ""},
      // It takes the size from the WAL's last commit otherwise, asking nothing.
      {"the file, its WAL holding frames", "WAL",
       "PRAGMA wal_checkpoint(TRUNCATE); CREATE TABLE u (x)", ""},
      {"the WAL", "WAL", "", "-wal"},
      {"the file, outside WAL mode", "DELETE", "", ""},
  };
  for (const Row& row : rows) {
    TempDir dir;
    const std::string path = dir.file("cut.db");
    Connection writer = expect_ok(open_connection(path, Connection::Access::kReadWriteCreate));
    ASSERT_OK(writer.execute(std::string("PRAGMA journal_mode = ") + row.journal_mode));
    ASSERT_OK(writer.execute("PRAGMA wal_autocheckpoint = 0"));
    ASSERT_OK(writer.execute_script(kFillTable));
    ASSERT_OK(writer.execute_script(row.then));
    Connection reader = expect_ok(open_connection(path, Connection::Access::kReadWriteCreate, {},
                                                  Connection::FileLayer::kSharedMap));
    ASSERT_OK(reader.execute("PRAGMA cache_size = 8"));  // the pages are read again
    ASSERT_OK(reader.execute("PRAGMA mmap_size = " + std::to_string(kWholeFileMapBytes)));
    table_summary(reader);
    const std::string cut = path + row.cut;
    ASSERT_EQ(::truncate(cut.c_str(), std::filesystem::file_size(cut) / 2), 0) << row.name;
    EXPECT_FALSE(summary_or_error(reader).has_value()) << row.name;
  }
}

}  // namespace
}  // namespace korvane::sql
