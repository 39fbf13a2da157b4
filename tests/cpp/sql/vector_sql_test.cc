// Our vector SQL on every connection: an embedding table's index can be declared and
// kept, on a writer and on a read-only connection alike; distances and the exact
// top-k scan agree with a plain reference, refuse what they cannot score, and see
// plain-SQL inserts and deletes at once.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "sql/connection.h"
#include "sql/connection_setup.h"
#include "sql/statement.h"
#include "support/test_support.h"
#include "support/vector_rows.h"

namespace korvane::sql {
namespace {

using korvane::testing::expect_ok;
using korvane::testing::kVectorTopK;
using korvane::testing::put_vector;
using korvane::testing::TempDir;
using korvane::testing::vector_blob;

// Runs `sql` to its end and returns the rows in the order they were stepped. Parameters go by
// position, so the first element of `params` is ?1. Because the whole result is copied out, the
// statement is finished on return and holds no read snapshot open between calls.
std::vector<std::vector<Value>> query(const Connection& conn, std::string_view sql,
                                      const std::vector<Value>& params = {}) {
  auto stmt = expect_ok(conn.prepare(sql));
  // EXPECT rather than ASSERT, since ASSERT's bare return does not compile in a function that
  // returns a value; a failed bind is recorded and the stepping still goes on.
  EXPECT_TRUE(stmt.bind_all(params).has_value());
  std::vector<std::vector<Value>> rows;
  while (expect_ok(stmt.step())) {
    std::vector<Value> row;
    for (int i = 0; i < stmt.column_count(); ++i)
      row.push_back(expect_ok(stmt.column_value(i)));
    rows.push_back(std::move(row));
  }
  return rows;
}

// The message of the failure of `sql` (at prepare or at a step); empty when it ran.
std::string failure_of(const Connection& conn, std::string_view sql,
                       const std::vector<Value>& params = {}) {
  // The result is tested by hand instead of through expect_ok, because here a failure is the
  // wanted outcome and must not fail the test itself.
  auto stmt = conn.prepare(sql);
  if (!stmt) return stmt.error().message();
  if (auto bound = stmt->bind_all(params); !bound) return bound.error().message();
  // Some refusals depend on arguments or stored rows and surface only while stepping, so the
  // statement is driven until it fails or runs out of rows.
  for (;;) {
    auto row = stmt->step();
    if (!row) return row.error().message();
    // An empty message contains none of the expected texts, so a case that wrongly succeeds still
    // fails its check.
    if (!*row) return "";
  }
}

// The argument order, text then part, fits EXPECT_PRED2, which prints both strings when the check
// fails. An empty `part` would match anything.
bool contains(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

// Column 0 must hold an integer: std::get throws on any other alternative, and at() throws on a
// row without columns.
std::vector<int64_t> ids(const std::vector<std::vector<Value>>& rows) {
  std::vector<int64_t> out;
  for (const auto& row : rows)
    out.push_back(std::get<int64_t>(row.at(0)));
  return out;
}

// An embedding table shaped as the store lays them, with its vector index.
void lay_embeddings(const Connection& conn, std::string_view table = "embeddings_m",
                    std::string_view index = "idx_embeddings_m_vec") {
  // The names are spliced into the SQL unquoted, so they must be plain identifiers.
  const std::string t(table);
  const std::string i(index);
  // A failed ASSERT leaves only this helper, and the calling test goes on. The 4 in F32_BLOB(4) is
  // no limit on what is stored: the top-k test keeps 37-value vectors in this same table.
  ASSERT_TRUE(conn.execute("CREATE TABLE " + t +
                           " (concept_id TEXT PRIMARY KEY, embedding F32_BLOB(4) NOT NULL)"));
  ASSERT_TRUE(conn.execute("CREATE INDEX " + i + " ON " + t + " (libsql_vector_idx(embedding))"));
}

// The writer lives in an inner block so that it is closed before the read-only connection opens
// the same file; the second half then depends only on what was persisted.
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
    // The index already exists, so this insert must evaluate the marker function to build the
    // index entry; it would fail if the function were not registered on this connection.
    ASSERT_TRUE(conn.execute("INSERT INTO embeddings_m VALUES ('a', x'0000803f00000000')"));
    auto stmt =
        expect_ok(conn.prepare("SELECT libsql_vector_idx(embedding) IS NULL FROM embeddings_m"));
    ASSERT_TRUE(expect_ok(stmt.step()));
    EXPECT_EQ(stmt.column_int64(0), 1);
  }
  Connection reader = expect_ok(open_connection(path, Connection::Access::kReadOnly));
  // INDEXED BY makes the prepare fail unless the planner can use that index, and repeating the
  // indexed expression in WHERE is what makes it usable. The count of 1 shows that the row's entry
  // is there.
  auto stmt =
      expect_ok(reader.prepare("SELECT count(*) FROM embeddings_m INDEXED BY idx_embeddings_m_vec "
                               "WHERE libsql_vector_idx(embedding) IS NULL"));
  ASSERT_TRUE(expect_ok(stmt.step()));
  EXPECT_EQ(stmt.column_int64(0), 1);
}

TEST(VectorSql, CosineDistanceOfKnownPairs) {
  TempDir dir;
  Connection conn =
      expect_ok(open_connection(dir.file("d.db"), Connection::Access::kReadWriteCreate));
  // 37 values run the wide loop, the 8-lane loop and the scalar tail.
  std::vector<float> wide_a(37), wide_b(37);
  // The reference sums are kept in double; casting the first factor makes the whole product
  // double, so rounding in the kernel's float sums is not mirrored here.
  double dot = 0, norm_a = 0, norm_b = 0;
  std::mt19937 rng(7);
  std::normal_distribution<float> normal;
  for (size_t i = 0; i < wide_a.size(); ++i) {
    wide_a[i] = normal(rng);
    wide_b[i] = normal(rng);
    dot += double(wide_a[i]) * wide_b[i];
    norm_a += double(wide_a[i]) * wide_a[i];
    norm_b += double(wide_b[i]) * wide_b[i];
  }
  struct Case {
    const char* name;
    std::vector<float> a, b;
    double expected;
  };
  // For the scaled pair the dot product is 2+8+18+32 = 60 and the squared norms are 30 and 120, so
  // the similarity is 60 / sqrt(3600) = 1 and the distance 0. An opposite pair has similarity -1,
  // hence distance 2. A zero vector would give 0/0, and the expected answer is defined as 1.
  const Case cases[] = {
      {"identical", {0.3f, -1.7f, 2.5f}, {0.3f, -1.7f, 2.5f}, 0.0},
      {"identical 37", wide_a, wide_a, 0.0},
      {"scaled", {1, 2, 3, 4}, {2, 4, 6, 8}, 0.0},
      {"orthogonal", {1, 0, 0, 0}, {0, 1, 0, 0}, 1.0},
      {"opposite", {1, -2, 3}, {-1, 2, -3}, 2.0},
      {"zero on one side", {0, 0, 0}, {1, 2, 3}, 1.0},
      {"zero on both sides", {0, 0}, {0, 0}, 1.0},
      {"random 37", wide_a, wide_b, 1.0 - dot / std::sqrt(norm_a * norm_b)},
  };
  for (const Case& c : cases) {
    const auto rows = query(conn, "SELECT vector_distance_cos(?1, ?2), vector_distance_cos(?2, ?1)",
                            {vector_blob(c.a), vector_blob(c.b)});
    const double got = std::get<double>(rows.at(0).at(0));
    EXPECT_NEAR(got, c.expected, 1e-6) << c.name;
    // Swapping the arguments must give the identical double, not merely a close one.
    EXPECT_EQ(got, std::get<double>(rows.at(0).at(1))) << c.name << ": not symmetric";
    // Parallel and opposite vectors must land exactly on the ends of the range; a rounding
    // residue, even a tiny negative distance, fails here although the tolerance above would accept
    // it.
    if (c.expected == 0.0 || c.expected == 2.0) {
      EXPECT_EQ(got, c.expected) << c.name << ": not exact";
    }
  }
}

TEST(VectorSql, CosineDistanceRefusesWhatItCannotScore) {
  TempDir dir;
  Connection conn =
      expect_ok(open_connection(dir.file("d.db"), Connection::Access::kReadWriteCreate));
  struct Case {
    const char* name;
    Value a, b;
    const char* message;
  };
  // Each case isolates one check: the 6-byte blobs agree in length, so only the multiple-of-4 rule
  // can refuse them, and the text "abcd" is four bytes long, so only its type is at fault. Zero
  // bytes is refused under the same message as a ragged length.
  const Case cases[] = {
      {"different lengths", vector_blob({1, 2}), vector_blob({1, 2, 3}), "differ in length"},
      {"not a multiple of 4", Blob(6, 1), Blob(6, 1), "multiple of 4"},
      {"empty", Blob(), Blob(), "multiple of 4"},
      {"text", std::string("abcd"), vector_blob({1}), "float32 blobs"},
      {"NULL", Null{}, vector_blob({1}), "float32 blobs"},
  };
  for (const Case& c : cases) {
    EXPECT_PRED2(contains, failure_of(conn, "SELECT vector_distance_cos(?1, ?2)", {c.a, c.b}),
                 c.message)
        << c.name;
  }
}

// Random rows with deliberate ties (copies of one vector and a vector scaled, at
// rowids out of insertion order), checked against a plain ORDER BY over the scalar
// distance: same ids, same order, bit-identical distances.
TEST(VectorSql, TopKIsTheExactOrderWithTiesByRowid) {
  TempDir dir;
  Connection conn =
      expect_ok(open_connection(dir.file("k.db"), Connection::Access::kReadWriteCreate));
  lay_embeddings(conn);
  constexpr size_t kDim = 37;
  std::mt19937 rng(11);
  std::normal_distribution<float> normal;
  auto random_vector = [&] {
    std::vector<float> v(kDim);
    for (float& x : v)
      x = normal(rng);
    return v;
  };
  const std::vector<float> query_vector = random_vector();
  std::vector<float> near = query_vector;
  near[0] += 0.05f;
  // Doubling a float is exact: the dot product doubles, the squared norm grows fourfold and its
  // root doubles, so the quotient stays the same to the last bit and the tie is a true one.
  std::vector<float> near_scaled = near;
  for (float& x : near_scaled)
    x *= 2;  // the same direction: the same distance
  ASSERT_OK(conn.execute("BEGIN"));
  // Inserted as 90, 7, 41 and then 3, so a scan that broke ties by arrival would return them in
  // the wrong order.
  for (int64_t rowid : {90, 7, 41})
    put_vector(conn, rowid, near);
  put_vector(conn, 3, near_scaled);
  for (int64_t rowid = 100; rowid < 300; ++rowid)
    put_vector(conn, rowid, random_vector());
  put_vector(conn, 55, std::vector<float>(kDim, 0.0f));  // a zero vector: distance 1
  ASSERT_OK(conn.execute("COMMIT"));

  const auto reference = query(conn,
                               "SELECT rowid, vector_distance_cos(embedding, ?1) FROM embeddings_m "
                               "ORDER BY 2, rowid",
                               {vector_blob(query_vector)});
  // Three copies, one scaled copy, 200 random rows and the zero vector make 205.
  ASSERT_EQ(reference.size(), 205u);
  const std::vector<int64_t> ties = {3, 7, 41, 90};
  const std::vector<int64_t> reference_ids = ids(reference);
  // Checks the fixture itself: the four tied rows must be the nearest, or the small values of k
  // below would not cut through a tie.
  EXPECT_EQ(std::vector<int64_t>(reference_ids.begin(), reference_ids.begin() + 4), ties);

  // k = 3 cuts inside the four-way tie and must keep rowids 3, 7 and 41; k = 4 ends exactly after
  // it. 0 yields no rows, 205 is the whole table, and 1000 and 2^62 exceed it, the last being far
  // too large to reserve memory for.
  for (int64_t k : std::vector<int64_t>{0, 1, 3, 4, 10, 205, 1000, int64_t{1} << 62}) {
    const auto got = query(conn, kVectorTopK,
                           {std::string("idx_embeddings_m_vec"), vector_blob(query_vector), k});
    const size_t expected_rows = std::min<size_t>(reference.size(), static_cast<size_t>(k));
    ASSERT_EQ(got.size(), expected_rows) << "k=" << k;
    for (size_t i = 0; i < got.size(); ++i) {
      // Compares id and distance together, with exact equality on the double.
      EXPECT_EQ(got[i], reference[i]) << "k=" << k << " position " << i;
    }
  }
  // The search's own shape: the scan joined back to its table by rowid.
  const auto joined = query(conn,
                            "SELECT e.concept_id, vector_distance_cos(e.embedding, ?1) "
                            "FROM vector_top_k('idx_embeddings_m_vec', ?1, ?2) AS t "
                            "JOIN embeddings_m AS e ON e.rowid = t.id ORDER BY 2 ASC",
                            {vector_blob(query_vector), int64_t{4}});
  ASSERT_EQ(joined.size(), 4u);
  EXPECT_EQ(std::get<std::string>(joined[0][0]), "c3");
}

TEST(VectorSql, TopKResolvesQuotedNamesAndSeesPlainWritesAtOnce) {
  TempDir dir;
  const std::string path = dir.file("q.db");
  Connection writer = expect_ok(open_connection(path, Connection::Access::kReadWriteCreate));
  // Once unescaped, the table's name holds a space and a double quote, so a scan that builds SQL
  // from it has to quote it again.
  ASSERT_TRUE(writer.execute("CREATE TABLE \"odd \"\"table\" (concept_id TEXT, \"the vec\" BLOB)"));
  ASSERT_TRUE(
      writer.execute("CREATE INDEX \"Odd Index\" ON \"odd \"\"table\" "
                     "(LIBSQL_VECTOR_IDX ( \"the vec\" ))"));
  ASSERT_TRUE(
      writer.execute("INSERT INTO \"odd \"\"table\" (rowid, concept_id, \"the vec\") VALUES "
                     "(1, 'a', x'0000803f00000000'), (2, 'b', x'000000000000803f')"));
  Connection reader = expect_ok(open_connection(path, Connection::Access::kReadOnly));
  // The index was declared as "Odd Index" and is looked up in lower case, since SQL names match
  // without regard to case.
  const std::vector<Value> args = {std::string("odd index"), vector_blob({1, 0.1f}), int64_t{1}};
  EXPECT_EQ(ids(query(reader, kVectorTopK, args)), std::vector<int64_t>{1});

  ASSERT_TRUE(expect_ok(writer.prepare("INSERT INTO \"odd \"\"table\" (rowid, concept_id, "
                                       "\"the vec\") VALUES (9, 'c', x'0000803fcdcccc3d')"))
                  .run());
  // The reader was opened before row 9 was written and is not reopened, so a result cached from
  // the previous query would still answer 1.
  EXPECT_EQ(ids(query(reader, kVectorTopK, args)), std::vector<int64_t>{9});
  ASSERT_TRUE(writer.execute("DELETE FROM \"odd \"\"table\" WHERE rowid = 9"));
  EXPECT_EQ(ids(query(reader, kVectorTopK, args)), std::vector<int64_t>{1});
}

TEST(VectorSql, TopKRefusesWhatItCannotScan) {
  TempDir dir;
  Connection conn =
      expect_ok(open_connection(dir.file("e.db"), Connection::Access::kReadWriteCreate));
  lay_embeddings(conn);
  put_vector(conn, 1, {1, 0, 0, 0});
  ASSERT_TRUE(conn.execute("CREATE INDEX plain_index ON embeddings_m (concept_id)"));
  ASSERT_TRUE(conn.execute("CREATE TABLE embeddings_bad (concept_id TEXT, embedding BLOB)"));
  ASSERT_TRUE(
      conn.execute("CREATE INDEX idx_bad ON embeddings_bad (libsql_vector_idx(embedding))"));
  // The blobs are 8 and 4 bytes long, so a two-value query passes row 1 and is refused at row 2,
  // even though k is 1: the scan may not stop early once it has enough rows.
  ASSERT_TRUE(
      conn.execute("INSERT INTO embeddings_bad (rowid, concept_id, embedding) VALUES "
                   "(1, 'a', x'0000803f0000803f'), (2, 'b', x'0000803f')"));
  const Blob q = vector_blob({1, 0, 0, 0});
  const std::string index = "idx_embeddings_m_vec";
  struct Case {
    const char* name;
    std::vector<Value> args;
    const char* message;
  };
  const Case cases[] = {
      {"unknown index", {std::string("idx_nope"), q, int64_t{1}}, "no index named 'idx_nope'"},
      {"not a vector index", {std::string("plain_index"), q, int64_t{1}}, "not a vector index"},
      {"negative k", {index, q, int64_t{-1}}, "non-negative integer"},
      {"fractional k", {index, q, 1.5}, "non-negative integer"},
      {"text k", {index, q, std::string("3")}, "non-negative integer"},
      {"NULL k", {index, q, Null{}}, "non-negative integer"},
      {"ragged query", {index, Blob(6, 0), int64_t{1}}, "multiple of 4"},
      {"empty query", {index, Blob(), int64_t{1}}, "multiple of 4"},
      {"text query", {index, std::string("abcd"), int64_t{1}}, "float32"},
      {"index name not text", {int64_t{1}, q, int64_t{1}}, "must be text"},
      {"query of another dimension",
       {index, vector_blob({1, 0}), int64_t{1}},
       "row 1 of 'embeddings_m'"},
      {"row of another dimension",
       {std::string("idx_bad"), vector_blob({1, 0}), int64_t{1}},
       "row 2 of 'embeddings_bad' holds a 4-byte blob where the query has 8 bytes"},
  };
  // All cases share one connection, so a refusal must also leave it usable for the next statement.
  for (const Case& c : cases) {
    EXPECT_PRED2(contains, failure_of(conn, kVectorTopK, c.args), c.message) << c.name;
  }
  EXPECT_PRED2(contains,
               failure_of(conn, "SELECT id FROM vector_top_k('idx_embeddings_m_vec', ?1)", {q}),
               "takes three arguments");
}

// The search's statement runs the scan once, as the outer loop, and reaches its rows
// through the rowid.
TEST(VectorSql, TopKIsTheOuterLoopOfTheSearchJoin) {
  TempDir dir;
  Connection conn =
      expect_ok(open_connection(dir.file("p.db"), Connection::Access::kReadWriteCreate));
  lay_embeddings(conn);
  ASSERT_TRUE(conn.execute(
      "CREATE TABLE concepts (id TEXT PRIMARY KEY, retired INTEGER NOT NULL DEFAULT 0, "
      "valid_from TEXT, valid_to TEXT)"));
  // Nothing is bound, as EXPLAIN QUERY PLAN only reports the plan and never runs the scan.
  const auto plan = query(conn,
                          "EXPLAIN QUERY PLAN "
                          "SELECT e.concept_id, vector_distance_cos(e.embedding, ?1) "
                          "FROM vector_top_k('idx_embeddings_m_vec', ?1, ?2) AS t "
                          "JOIN embeddings_m AS e ON e.rowid = t.id "
                          "JOIN concepts AS c ON c.id = e.concept_id "
                          "WHERE c.retired = 0 AND c.valid_from <= ?4 AND ?4 < c.valid_to "
                          "ORDER BY 2 ASC LIMIT ?3");
  std::vector<std::string> details;
  // Column 3 is the readable detail text, after the id, parent and an unused column.
  for (const auto& row : plan)
    details.push_back(std::get<std::string>(row.at(3)));
  // ASSERT keeps the indexing below in range. More than three lines are allowed, since sorting for
  // ORDER BY can add its own.
  ASSERT_GE(details.size(), 3u);
  // Plan lines follow the nesting of the loops, so the first one is the outermost. With another
  // table outside, the top-k scan could be started again for each of its rows.
  EXPECT_PRED2(contains, details[0], "SCAN t VIRTUAL TABLE");
  EXPECT_PRED2(contains, details[1], "SEARCH e USING INTEGER PRIMARY KEY (rowid=?)");
  EXPECT_PRED2(contains, details[2], "SEARCH c USING INDEX");
}

}  // namespace
}  // namespace korvane::sql
