// Embedding rows written and searched through plain SQL, for the tests of our vector
// SQL: a float vector's stored bytes, one row written by rowid, and the top-k text.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "sql/connection.h"
#include "sql/statement.h"
#include "support/test_support.h"

namespace korvane::testing {

inline constexpr std::string_view kVectorTopK = "SELECT id, distance FROM vector_top_k(?1, ?2, ?3)";

// The stored form of `values`: their float32 bytes in memory order.
inline sql::Blob vector_blob(const std::vector<float>& values) {
  sql::Blob bytes(values.size() * sizeof(float));
  std::memcpy(bytes.data(), values.data(), bytes.size());
  return bytes;
}

// Writes `vector` into embeddings_m at `rowid`, for concept 'c<rowid>'.
inline void put_vector(const sql::Connection& conn, int64_t rowid,
                       const std::vector<float>& vector) {
  auto stmt = expect_ok(conn.prepare(
      "INSERT INTO embeddings_m (rowid, concept_id, embedding) VALUES (?1, 'c' || ?1, ?2)"));
  ASSERT_TRUE(stmt.bind_all(std::vector<sql::Value>{rowid, vector_blob(vector)}));
  ASSERT_TRUE(stmt.run());
}

}  // namespace korvane::testing
