// Our vector SQL on every connection: an embedding table's index can be declared and
// kept, on a writer and on a read-only connection alike.
#include <gtest/gtest.h>

#include "sql/connection.h"
#include "sql/connection_setup.h"
#include "sql/statement.h"
#include "support/test_support.h"

namespace korvane::sql {
namespace {

using korvane::testing::expect_ok;
using korvane::testing::TempDir;

TEST(VectorSql, IndexMarkerIsNullAndDeclaresAnIndexThatLaterWritesKeep) {
  TempDir dir;
  const std::string path = dir.file("vectors.db");
  {
    Connection conn = expect_ok(open_connection(path, Connection::Access::kReadWriteCreate));
    ASSERT_TRUE(
        conn.execute("CREATE TABLE embeddings_m (concept_id TEXT PRIMARY KEY, "
                     "embedding F32_BLOB(2) NOT NULL)"));
    ASSERT_TRUE(conn.execute(
        "CREATE INDEX idx_embeddings_m_vec ON embeddings_m (libsql_vector_idx(embedding))"));
    ASSERT_TRUE(conn.execute("INSERT INTO embeddings_m VALUES ('a', x'0000803f00000000')"));
    auto stmt =
        expect_ok(conn.prepare("SELECT libsql_vector_idx(embedding) IS NULL FROM embeddings_m"));
    ASSERT_TRUE(expect_ok(stmt.step()));
    EXPECT_EQ(stmt.column_int64(0), 1);
  }
  Connection reader = expect_ok(open_connection(path, Connection::Access::kReadOnly));
  auto stmt =
      expect_ok(reader.prepare("SELECT count(*) FROM embeddings_m INDEXED BY idx_embeddings_m_vec "
                               "WHERE libsql_vector_idx(embedding) IS NULL"));
  ASSERT_TRUE(expect_ok(stmt.step()));
  EXPECT_EQ(stmt.column_int64(0), 1);
}

}  // namespace
}  // namespace korvane::sql
