// The current-belief projection against the table the schema keeps by it: after
// assertions, restatements, closings and a fork, both hold the same rows; and each
// filter admits exactly the rows it names.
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

// These five columns are also the partition of the projection's ROW_NUMBER, so no two projected
// rows tie and results can be compared element by element.
constexpr std::string_view kKeyOrder =
    " ORDER BY source_id, target_id, edge_type, valid_from, branch_id";

// Every row of `query` with `texts` bound from ?1 on, each column rendered as text, in
// key order.
std::vector<std::string> rows_of(const sql::Connection& conn, const std::string& query,
                                 const std::vector<std::string>& texts = {}) {
  // The order is appended as plain text, so `query` must end where an ORDER BY may follow: after
  // its FROM or WHERE clause.
  auto stmt = expect_ok(conn.prepare(query + std::string(kKeyOrder)));
  // SQLite numbers parameters from 1, hence the + 1: texts[0] goes to ?1. A key range passes eight
  // texts, the lower key's four columns and then the upper key's.
  for (size_t i = 0; i < texts.size(); ++i)
    expect_ok(stmt.bind_text(static_cast<int>(i) + 1, texts[i]));
  std::vector<std::string> rows;
  while (expect_ok(stmt.step())) {
    std::string row;
    // Columns are read by position, both ends included, so a `SELECT *` here has to yield them in
    // the order of LinksProjectionColumn.
    for (int column = index_of(LinksProjectionColumn::source_id);
         column <= index_of(LinksProjectionColumn::branch_id); ++column) {
      // The separator keeps neighbouring columns apart; without it "a", "bc" and "ab", "c" would
      // render alike.
      row.append(stmt.column_text(column)).append("|");
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// As a subquery the projection can take the key order of rows_of on its output columns, whatever
// clause its own text ends in.
std::string projection(ProjectionFilter filter) {
  return "SELECT * FROM (" + std::string(links_projection_sql(filter)) + ")";
}

// a -> b restated (10, 20), b -> c asserted and closed (30, 40), a fork at 50, and
// a -> b restated on the fork (60).
class LinksProjectionSql : public ::testing::Test {
 protected:
  void SetUp() override {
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
    // The projection ranks by recorded_at descending, so this later stamp is what makes weight 0.5
    // replace the first assertion.
    restated.recorded_at = stamp(20);
    ASSERT_OK(testing::insert_link(conn, restated));
    testing::LinkRow bc{.source_id = "b", .target_id = "c", .recorded_at = stamp(30)};
    ASSERT_OK(testing::insert_link(conn, bc));
    ASSERT_OK(testing::close_link(conn, bc, "2024-06-01T00:00:00.000000Z", stamp(40)));
    ASSERT_OK(testing::fork_branch(conn, "side", "main", stamp(50)));
    // Only the branch differs from the key of `ab`. Since branch_id is part of the partition, this
    // row forms a group of its own and does not supersede main's row, though it is stamped later.
    testing::LinkRow on_side = ab;
    on_side.branch_id = "side";
    on_side.weight = 2.0;
    on_side.recorded_at = stamp(60);
    ASSERT_OK(testing::insert_link(conn, on_side));
  }

  // Must stay declared before `conn`, which is opened on a path inside it; members are destroyed
  // in reverse, so the connection closes first.
  testing::TempDir dir;
  const sql::Connection conn = testing::open_ledger(dir.file("ledger.db"));
};

TEST_F(LinksProjectionSql, UnfilteredProjectsTheRowsLinksCurrentHolds) {
  const auto projected = rows_of(conn, projection(ProjectionFilter::All));
  // Three keys remain: a -> b on main, b -> c on main and a -> b on side. The count also stops two
  // empty results from passing as equal.
  EXPECT_EQ(projected.size(), 3u);
  EXPECT_EQ(projected, rows_of(conn, "SELECT * FROM links_current"));
}

TEST_F(LinksProjectionSql, FiltersAdmitTheirRowsOnly) {
  // Expected rows are read from the table itself, so this test relies on the table agreeing with
  // the projection. `at(0)` throws if a row is absent.
  const std::string main_ab = rows_of(conn,
                                      "SELECT * FROM links_current WHERE source_id = 'a' "
                                      "AND branch_id = 'main'")
                                  .at(0);
  const std::string side_ab = rows_of(conn,
                                      "SELECT * FROM links_current WHERE source_id = 'a' "
                                      "AND branch_id = 'side'")
                                  .at(0);
  const std::string bc = rows_of(conn, "SELECT * FROM links_current WHERE source_id = 'b'").at(0);
  using Key = std::vector<std::string>;
  const Key kBelowAll = {"", "", "", ""};
  // A key has no branch_id, so a range bound cannot separate the branches of one interval.
  const Key ab_key = {"a", "b", "relates_to", "2024-01-01T00:00:00.000000Z"};
  const Key bc_key = {"b", "c", "relates_to", "2024-01-01T00:00:00.000000Z"};
  auto concat = [](Key lower, const Key& upper) {
    lower.insert(lower.end(), upper.begin(), upper.end());
    return lower;
  };
  struct Case {
    const char* name;
    ProjectionFilter filter;
    std::vector<std::string> bound;
    std::vector<std::string> expected;
  };
  // The lower key is excluded and the upper one included: (ab, bc] yields only b -> c, and (ab,
  // ab] yields nothing. The last case ends one microsecond before the valid_from of a -> b, so it
  // fails if the comparison ignores that column.
  const Case cases[] = {
      // A range of interval keys holds every branch of each key in it.
      {"range up to a -> b",
       ProjectionFilter::KeyRange,
       concat(kBelowAll, ab_key),
       {main_ab, side_ab}},
      {"range after a -> b", ProjectionFilter::KeyRange, concat(ab_key, bc_key), {bc}},
      {"empty range", ProjectionFilter::KeyRange, concat(ab_key, ab_key), {}},
      {"range ending before a -> b starts",
       ProjectionFilter::KeyRange,
       concat(kBelowAll, {"a", "b", "relates_to", "2023-12-31T23:59:59.999999Z"}),
       {}},
  };
  for (const Case& c : cases) {
    // Order counts in this comparison: main_ab precedes side_ab because branch_id is the last sort
    // column and "main" sorts before "side".
    EXPECT_EQ(rows_of(conn, projection(c.filter), c.bound), c.expected) << c.name;
  }
}

// The comparison is exact, including the leading newline and the indentation, so even a whitespace
// edit to the SQL has to be repeated here.
TEST(LinksProjectionSqlText, KeepsItsLayout) {
  EXPECT_EQ(links_projection_sql(ProjectionFilter::All), R"sql(
    SELECT source_id, target_id, edge_type, valid_from,
           valid_to, weight, properties, recorded_at, branch_id
    FROM (
        SELECT source_id, target_id, edge_type, valid_from,
               valid_to, weight, properties, recorded_at, branch_id,
               ROW_NUMBER() OVER (
                   PARTITION BY source_id, target_id, edge_type, valid_from, branch_id
                   ORDER BY recorded_at DESC
               ) AS rn
        FROM links
        WHERE 1 = 1
    ) WHERE rn = 1
)sql");
}

}  // namespace
}  // namespace korvane
