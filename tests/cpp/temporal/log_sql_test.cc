// The log's statements besides the fold, on an empty log and on a log with rows: which
// column each figure comes from, and the archive's attachment.
#include "temporal/log_sql.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "sql/connection.h"
#include "sql/connection_setup.h"
#include "support/ledger_rows.h"
#include "support/test_support.h"

namespace korvane::temporal {
namespace {

using testing::expect_ok;
using testing::stamp;

// Checks the log's read queries on a ledger that each test opens anew in its own temporary
// directory. One test asks them about an empty log, another about a log that has lost its oldest
// row, so counts, seq_ids and stamps can be told apart. The last test attaches a second database
// file to the same connection under the name cold and looks for a branch_id column there.
class LogSql : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  // Declared after dir_ because its initializer asks dir_ for the path; members are destroyed in
  // reverse, so the connection goes first.
  sql::Connection conn_ = testing::open_ledger(dir_.file("ledger.db"));
};

TEST_F(LogSql, AnEmptyLogHasNoHeadNoStampsAndNoRows) {
  EXPECT_EQ(expect_ok(read_log_head(conn_)), std::nullopt);
  EXPECT_EQ(expect_ok(recorded_at_extreme(conn_, LogEnd::Oldest)), std::nullopt);
  EXPECT_EQ(expect_ok(recorded_at_extreme(conn_, LogEnd::Newest)), std::nullopt);
  const LogExtent extent = expect_ok(read_log_extent(conn_)).value();
  EXPECT_EQ(extent.row_count, 0);
  EXPECT_EQ(extent.oldest_seq_id, 0);
  EXPECT_EQ(extent.oldest_recorded_at, "");
  // An untouched log gives a present count of zero, not nullopt.
  EXPECT_EQ(expect_ok(log_rows_removed(conn_)), std::optional<int64_t>(0));
}

TEST_F(LogSql, EachFigureComesFromItsOwnColumn) {
  for (int i = 1; i <= 3; ++i) {
    testing::ConceptRow row;
    row.id = "c" + std::to_string(i);
    // Stamps run 10, 20, 30 against seq_ids 1, 2, 3, so a figure read from the wrong column cannot
    // match.
    row.recorded_at = stamp(i * 10);
    ASSERT_OK(testing::upsert_concept(conn_, row));
  }
  // Rows archived out of the hot log: the oldest leaves, the extent says where the
  // hot log now begins.
  ASSERT_OK(conn_.execute_script(
      "CREATE TABLE korvane_archive_session (x);"
      "DELETE FROM transaction_log WHERE seq_id = (SELECT MIN(seq_id) FROM transaction_log);"
      "DROP TABLE korvane_archive_session;"));

  // Rows 2 and 3 remain, stamped 20 and 30.
  const LogHead head = expect_ok(read_log_head(conn_)).value();
  EXPECT_EQ(head.seq_id, 3);
  EXPECT_EQ(head.recorded_at, stamp(30));
  EXPECT_EQ(expect_ok(recorded_at_extreme(conn_, LogEnd::Oldest)), stamp(20));
  EXPECT_EQ(expect_ok(recorded_at_extreme(conn_, LogEnd::Newest)), stamp(30));
  const LogExtent extent = expect_ok(read_log_extent(conn_)).value();
  EXPECT_EQ(extent.row_count, 2);
  EXPECT_EQ(extent.oldest_seq_id, 2);
  EXPECT_EQ(extent.newest_seq_id, 3);
  EXPECT_EQ(extent.oldest_recorded_at, stamp(20));
  EXPECT_EQ(expect_ok(log_rows_removed(conn_)), std::optional<int64_t>(1));
}

TEST_F(LogSql, TheArchiveAttachesAsColdWithOrWithoutBranchId) {
  for (const bool with_branch_id : {true, false}) {
    const std::string archive = dir_.file(with_branch_id ? "new.db" : "old.db");
    {
      // The connection closes with this block, before conn_ attaches the same file.
      auto cold =
          expect_ok(sql::open_connection(archive, sql::Connection::Access::kReadWriteCreate));
      ASSERT_OK(cold.execute(with_branch_id
                                 ? "CREATE TABLE transaction_log (seq_id, payload, branch_id)"
                                 : "CREATE TABLE transaction_log (seq_id, payload)"));
    }
    ASSERT_OK(attach_archive(conn_, archive));
    EXPECT_EQ(expect_ok(archive_log_has_branch_id(conn_)), with_branch_id) << archive;
    // Frees the name cold for the second pass and leaves nothing attached for the last check.
    ASSERT_OK(conn_.execute("DETACH DATABASE cold"));
  }
  // With no archive the call fails instead of answering false.
  EXPECT_FALSE(archive_log_has_branch_id(conn_).has_value());  // nothing attached
}

}  // namespace
}  // namespace korvane::temporal
