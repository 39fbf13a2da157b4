// The probe of the archive's closed links, read through a reader of the archive file
// alone, on a file with lineages and one written before them: which rows can show at a
// valid instant, by branch, generation and recorded instant.
#include "temporal/archive_reach_sql.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "sql/connection.h"
#include "sql/connection_setup.h"
#include "support/test_support.h"
#include "temporal/archive_probe.h"

namespace korvane::temporal {
namespace {

using testing::expect_ok;

// One closed link of main, [Jan, Mar) recorded at R, one open link of x, and (with
// lineages) a closed link of x, [Jan, Mar) too, recorded at R as well.
constexpr std::string_view kR = "2024-01-02T00:00:10.000000Z";

// Builds the archive by hand. The inserts never name branch_id, so with `lineages` set each row
// starts on the default 'main' and an UPDATE moves it to x. It returns void because ASSERT_OK may
// leave the function without a value.
void write_archive(const std::string& path, bool lineages) {
  auto conn = expect_ok(sql::open_connection(path, sql::Connection::Access::kReadWriteCreate));
  const std::string branch_column = lineages ? ", branch_id TEXT NOT NULL DEFAULT 'main'" : "";
  ASSERT_OK(conn.execute(
      "CREATE TABLE links (source_id TEXT, target_id TEXT, edge_type TEXT, valid_from TEXT, "
      "recorded_at TEXT, valid_to TEXT, weight REAL, properties TEXT" +
      branch_column + ")"));
  ASSERT_OK(conn.execute(
      "CREATE TABLE transaction_log (seq_id INTEGER PRIMARY KEY, table_name TEXT, entity_id "
      "TEXT, operation TEXT, payload TEXT, recorded_at TEXT" +
      branch_column + ")"));
  // Stops after recorded_at with the value list still open: each insert below adds valid_to,
  // weight and properties and closes the parenthesis. The links thus share key, start and recorded
  // instant, and differ only in end and branch.
  const std::string row =
      "INSERT INTO links (source_id, target_id, edge_type, valid_from, recorded_at, valid_to, "
      "weight, properties) VALUES ('a', 'b', 'rel', '2020-01-01T00:00:00.000000Z', '" +
      std::string(kR) + "', ";
  ASSERT_OK(conn.execute(row + "'2020-03-01T00:00:00.000000Z', 1.0, '{}')"));
  if (lineages) {
    ASSERT_OK(conn.execute(row + "'" + std::string(kOpen) + "', 1.0, '{}')"));
    ASSERT_OK(conn.execute("UPDATE links SET branch_id = 'x' WHERE valid_to = '" +
                           std::string(kOpen) + "'"));
    ASSERT_OK(conn.execute(row + "'2020-03-01T00:00:00.000000Z', 1.0, '{}')"));
    // The third insert into a fresh table gets rowid 3. Its end equals that of main's link, so a
    // filter on valid_to would move both; another insert placed before it would shift the number.
    ASSERT_OK(conn.execute("UPDATE links SET branch_id = 'x' WHERE rowid = 3"));
  }
}

TEST(ArchiveReachSql, ClosedLinksShowOnlyWhereTheirIntervalAndTheirRecordedInstantAllow) {
  struct Case {
    const char* name;
    bool lineages;  // the file has branch_id
    std::string branch;
    // Lower limit on the recorded instant, where nullopt sets none.
    std::optional<std::string> since;
    std::string bound;
    std::string valid;
    bool shown;
  };
  const std::string jan = "2020-01-01T00:00:00.000000Z";
  const std::string feb = "2020-02-01T00:00:00.000000Z";
  const std::string mar = "2020-03-01T00:00:00.000000Z";
  const std::string later = "2024-06-01T00:00:00.000000Z";
  // One microsecond before kR: a bound equal to kR still shows the link, this one does not.
  const std::string before = "2024-01-02T00:00:09.999999Z";
  // The open-link case asks about 2021, when x's closed link has ended and only its open one
  // holds, so a probe that counted open links would answer true. The earlier-branch case sets
  // `since` one microsecond past kR, which shuts out the link the plain x case finds.
  const Case cases[] = {
      {"inside the interval", true, "main", std::nullopt, later, feb, true},
      {"at its start", true, "main", std::nullopt, later, jan, true},
      {"at its end, which it does not hold", true, "main", std::nullopt, later, mar, false},
      {"before its start", true, "main", std::nullopt, later, "2019-12-31T00:00:00.000000Z", false},
      {"recorded at the bound", true, "main", std::nullopt, std::string(kR), feb, true},
      {"recorded after the bound", true, "main", std::nullopt, before, feb, false},
      {"another branch's closed link", true, "x", std::nullopt, later, feb, true},
      {"an open link is never asked about", true, "x", std::string(kR), later,
       "2021-01-01T00:00:00.000000Z", false},
      {"an earlier branch of the name", true, "x", "2024-01-02T00:00:10.000001Z", later, feb,
       false},
      {"a branch with no rows", true, "y", std::nullopt, later, feb, false},
      {"before lineages: the trunk's", false, "main", std::nullopt, later, feb, true},
      {"before lineages: past the bound", false, "main", std::nullopt, before, feb, false},
      {"before lineages: no branch has rows", false, "x", std::nullopt, later, feb, false},
  };
  for (const Case& c : cases) {
    // A new directory for each case, since CREATE TABLE would fail on a file that already has the
    // tables.
    testing::TempDir dir;
    const std::string path = dir.file("kb_archive.db");
    write_archive(path, c.lineages);
    ArchiveProbe probe = expect_ok(open_archive_probe(path));
    EXPECT_EQ(probe.has_branch_id, c.lineages) << c.name;
    EXPECT_EQ(expect_ok(closed_link_archived(probe.conn, probe.has_branch_id, c.branch, c.since,
                                             c.bound, c.valid)),
              c.shown)
        << c.name;
  }
}

}  // namespace
}  // namespace korvane::temporal
