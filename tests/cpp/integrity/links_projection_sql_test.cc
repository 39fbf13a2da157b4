// The current-belief projection against the table the schema keeps by it: after
// assertions, restatements, closings and a fork, both hold the same rows.
#include "integrity/links_projection_sql.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sql/connection.h"
#include "sql/statement.h"
#include "support/ledger_rows.h"
#include "support/test_support.h"
#include "util/enum_index.h"

namespace korvane {
namespace {

using testing::expect_ok;
using testing::stamp;

// Every row of `query`, each column rendered as text, in key order.
std::vector<std::string> rows_of(const sql::Connection& conn, const std::string& query) {
  auto stmt = expect_ok(conn.prepare(query));
  std::vector<std::string> rows;
  while (expect_ok(stmt.step())) {
    std::string row;
    for (int column = index_of(LinksProjectionColumn::source_id);
         column <= index_of(LinksProjectionColumn::branch_id); ++column) {
      row.append(stmt.column_text(column)).append("|");
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

TEST(LinksProjectionSql, ProjectsTheRowsLinksCurrentHolds) {
  testing::TempDir dir;
  const sql::Connection conn = testing::open_ledger(dir.file("ledger.db"));
  for (const char* id : {"a", "b", "c"}) {
    testing::ConceptRow concept_row;
    concept_row.id = id;
    concept_row.recorded_at = stamp(1);
    ASSERT_OK(testing::upsert_concept(conn, concept_row));
  }
  testing::LinkRow ab{.source_id = "a", .target_id = "b", .recorded_at = stamp(10)};
  ASSERT_OK(testing::insert_link(conn, ab));
  testing::LinkRow restated = ab;
  restated.weight = 0.5;
  restated.recorded_at = stamp(20);
  ASSERT_OK(testing::insert_link(conn, restated));
  testing::LinkRow bc{.source_id = "b", .target_id = "c", .recorded_at = stamp(30)};
  ASSERT_OK(testing::insert_link(conn, bc));
  ASSERT_OK(testing::close_link(conn, bc, "2024-06-01T00:00:00.000000Z", stamp(40)));
  ASSERT_OK(testing::fork_branch(conn, "side", "main", stamp(50)));
  testing::LinkRow on_side = ab;
  on_side.branch_id = "side";
  on_side.weight = 2.0;
  on_side.recorded_at = stamp(60);
  ASSERT_OK(testing::insert_link(conn, on_side));

  constexpr std::string_view kKeyOrder =
      " ORDER BY source_id, target_id, edge_type, valid_from, branch_id";
  const auto projected = rows_of(
      conn, "SELECT * FROM (" + std::string(kLinksProjectionSql) + ")" + std::string(kKeyOrder));
  EXPECT_EQ(projected.size(), 3u);
  EXPECT_EQ(projected, rows_of(conn, "SELECT * FROM links_current" + std::string(kKeyOrder)));
}

}  // namespace
}  // namespace korvane
