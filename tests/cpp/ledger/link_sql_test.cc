// The link statements a branch write runs per row (the retire copy and the overlap
// probe): their plans seek the one key, and their keyed relation shows exactly the rows
// the lineage's whole relation shows at that key.
#include "ledger/link_sql.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "branch/lineage.h"
#include "branch/lineage_sql.h"
#include "sql/connection.h"
#include "sql/statement.h"
#include "support/ledger_rows.h"
#include "support/test_support.h"
#include "util/timestamp.h"

namespace korvane {
namespace {

using testing::expect_ok;

std::string node(int i) {
  char text[16];
  std::snprintf(text, sizeof text, "n%03d", i);
  return text;
}
std::string year(int y) {
  return std::to_string(y) + "-01-01T00:00:00.000000Z";
}

// The ancestry of `branch` as the write path computes it.
std::vector<AncestryEntry> ancestry_of(const sql::Connection& conn, std::string_view branch) {
  return compute_ancestry(expect_ok(load_branch_rows(conn)), branch);
}

std::vector<std::string> plan_of(const sql::Connection& conn, const std::string& text) {
  auto stmt = expect_ok(conn.prepare("EXPLAIN QUERY PLAN " + text));
  std::vector<std::string> details;
  while (expect_ok(stmt.step()))
    details.push_back(stmt.column_string(3));
  return details;
}

// A ledger whose keys each hold several intervals and corrections on the trunk, a chain
// of 32 forks, and a trunk that re-asserted and closed some keys after the forks.
class BranchWritePlans : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("ledger.db");
    conn_.emplace(testing::open_ledger(path_));
    int64_t second = 0;
    auto next = [&] { return testing::stamp(1'000'000 * ++second); };
    ASSERT_OK(conn_->execute("BEGIN"));
    for (int i = 0; i < 60; ++i) {
      testing::ConceptRow concept_row;
      concept_row.id = node(i);
      concept_row.title = node(i);
      concept_row.recorded_at = next();
      ASSERT_OK(testing::upsert_concept(*conn_, concept_row));
    }
    for (int i = 0; i < 60; ++i) {
      for (int j = 1; j <= 5; ++j) {
        testing::LinkRow row{.source_id = node(i), .target_id = node((i + j) % 60)};
        row.valid_from = year(2001);
        row.valid_to = year(2003);
        row.recorded_at = next();
        ASSERT_OK(testing::insert_link(*conn_, row));
        ASSERT_OK(testing::close_link(*conn_, row, year(2002), next()));
        row.valid_from = year(2003);
        row.valid_to = std::string(kOpen);
        row.recorded_at = next();
        ASSERT_OK(testing::insert_link(*conn_, row));
        row.weight = 2.0;
        row.recorded_at = next();
        ASSERT_OK(testing::insert_link(*conn_, row));
      }
    }
    std::string parent = "main";
    for (int depth = 1; depth <= 32; ++depth) {
      const std::string branch = "b" + std::to_string(depth);
      ASSERT_OK(testing::fork_branch(*conn_, branch, parent, next()));
      parent = branch;
    }
    for (int i = 0; i < 60; i += 3) {
      testing::LinkRow row{.source_id = node(i), .target_id = node((i + 1) % 60)};
      row.valid_from = year(2003);
      row.weight = 3.0;
      row.recorded_at = next();
      ASSERT_OK(testing::insert_link(*conn_, row));
      ASSERT_OK(testing::close_link(*conn_, row, year(2010), next()));
    }
    ASSERT_OK(conn_->execute("COMMIT"));
  }

  // Statistics as a sampling ANALYZE (analysis_limit) leaves them on a store that grew
  // after it: the log's indexes disagree on its size and one index of links_current
  // shows a tenth of its rows.
  void sample_statistics() {
    ASSERT_OK(conn_->execute("ANALYZE"));
    ASSERT_OK(
        conn_->execute("DELETE FROM sqlite_stat1 WHERE tbl IN ('links_current', 'transaction_log');"
                       "INSERT INTO sqlite_stat1 VALUES "
                       "('links_current', 'idx_lc_lineage_cut', '3136 401 58 8 1 1 1 1 1'), "
                       "('links_current', 'idx_lc_open_interval', '32144 17 3 3 1 1'), "
                       "('links_current', 'idx_lc_traversal_cover', '31980 17 7 6 5 5 1'), "
                       "('links_current', 'sqlite_autoindex_links_current_1', '28672 17 3 3 1 1'), "
                       "('transaction_log', 'idx_txlog_branch', '105 105'), "
                       "('transaction_log', 'idx_txlog_fold_partition', '177840 401 2 2 1'), "
                       "('transaction_log', 'idx_txlog_entity', '70752 3'), "
                       "('transaction_log', 'idx_txlog_time', '68264 37')"));
    conn_.reset();  // statistics are read when a connection loads the schema
    conn_.emplace(testing::open_ledger(path_));
  }

  testing::TempDir dir_;
  std::string path_;
  std::optional<sql::Connection> conn_;
};

// Each statement seeks the written key in links_current and each churned row's log
// state through the log's partition index; no table is scanned, and no Bloom filter
// (which reads its whole table) is built, whatever the statistics say and however deep
// the lineage.
TEST_F(BranchWritePlans, TheRetireCopyAndTheProbeSeekTheirKey) {
  for (bool sampled : {false, true}) {
    if (sampled) {
      sample_statistics();
    } else {
      ASSERT_OK(conn_->execute("ANALYZE"));
    }
    for (const char* branch : {"b1", "b3", "b32"}) {
      const std::vector<AncestryEntry> ancestry = ancestry_of(*conn_, branch);
      for (const std::string& text : {retire_copy_sql(LineageKind::Branch, ancestry),
                                      overlap_probe_sql(LineageKind::Branch, ancestry)}) {
        const std::string what = std::string(sampled ? "sampled " : "analyzed ") + branch +
                                 (text.find("INSERT") != text.npos ? " retire copy" : " probe");
        bool seeks_key = false;
        bool seeks_log = false;
        for (const std::string& detail : plan_of(*conn_, text)) {
          EXPECT_FALSE(detail.starts_with("BLOOM FILTER")) << what << ": " << detail;
          for (const char* table : {"lc", "newest", "links_current", "transaction_log"}) {
            EXPECT_FALSE(detail.starts_with(std::string("SCAN ") + table))
                << what << ": " << detail;
          }
          seeks_key = seeks_key ||
                      (detail.starts_with("SEARCH lc USING INDEX ") &&
                       detail.find("(source_id=? AND target_id=? AND edge_type=?") != detail.npos);
          seeks_log = seeks_log || detail.starts_with(
                                       "SEARCH newest USING INDEX idx_txlog_fold_partition "
                                       "(table_name=? AND entity_id=? AND branch_id=?)");
        }
        EXPECT_TRUE(seeks_key) << what;
        EXPECT_TRUE(seeks_log) << what;
      }
    }
  }
}

// ---------------------------------------------------------------------------------
// The keyed relation against the lineage's whole relation filtered to the key, on
// random histories: forks at random instants (siblings and chains), each branch
// asserting, restating and closing intervals of a few keys before and after its forks.

// One row per visible interval: "valid_from valid_to weight @branch", and " logged"
// when the row is an ancestor's state at its cutoff that has changed since.
std::vector<std::string> visible_rows(const sql::Connection& conn, LineageKind kind,
                                      std::span<const AncestryEntry> ancestry,
                                      std::string_view branch, std::string_view source,
                                      std::string_view target, bool keyed) {
  // ?1-?3 the key, ?4 the branch (the Trunk filter), lineage values from ?5.
  const LineageRelation rel = lineage_relation_sql(LineageSqlRequest{
      .kind = kind,
      .ancestry = ancestry,
      .suffix = "",
      .recorded_param = std::nullopt,
      .key_params = keyed ? std::optional<std::array<int, 3>>({1, 2, 3}) : std::nullopt,
      .branch_param = 4,
      .first_lineage_param = 5,
  });
  std::string text = with_prefix(rel);
  // The last column marks a row an ancestor has changed since: its state at the cutoff
  // came from the log.
  text +=
      "SELECT l.valid_from, l.valid_to, l.weight, l.branch_id, NOT EXISTS (SELECT 1 FROM "
      "links_current c WHERE c.source_id = ?1 AND c.target_id = ?2 AND c.edge_type = ?3 "
      "AND c.valid_from = l.valid_from AND c.branch_id = l.branch_id AND c.valid_to = "
      "l.valid_to AND c.weight = l.weight) FROM " +
      rel.relation +
      " l WHERE ?1 IS NOT NULL AND ?2 IS NOT NULL AND ?3 IS NOT NULL AND ?4 IS NOT NULL" +
      rel.predicate;
  if (!keyed) text += " AND l.source_id = ?1 AND l.target_id = ?2 AND l.edge_type = ?3";
  text += " ORDER BY l.valid_from";
  auto stmt = expect_ok(conn.prepare(text));
  std::vector<sql::Value> values = {std::string(source), std::string(target),
                                    std::string("relates_to"), std::string(branch)};
  for (sql::Value& v : lineage_params(ancestry))
    values.push_back(std::move(v));
  expect_ok(stmt.bind_all(values));
  std::vector<std::string> rows;
  while (expect_ok(stmt.step())) {
    char weight[32];
    std::snprintf(weight, sizeof weight, "%g", stmt.column_double(2));
    rows.push_back(stmt.column_string(0).substr(0, 4) + " " + stmt.column_string(1).substr(0, 4) +
                   " " + weight + " @" + stmt.column_string(3) +
                   (stmt.column_int64(4) != 0 ? " logged" : ""));
  }
  return rows;
}

TEST(KeyedLineageRelation, ShowsWhatTheWholeRelationShowsAtTheKey) {
  int logged = 0;  // rows read from the log, over every seed
  for (unsigned seed = 1; seed <= 12; ++seed) {
    testing::TempDir dir;
    const sql::Connection conn = testing::open_ledger(dir.file("ledger.db"));
    std::mt19937 rng(seed);
    auto pick = [&rng](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    int64_t micros = 0;
    auto next = [&] { return testing::stamp(++micros); };
    constexpr int kNodes = 4;
    for (int i = 0; i < kNodes; ++i) {
      testing::ConceptRow concept_row;
      concept_row.id = node(i);
      concept_row.title = node(i);
      concept_row.recorded_at = next();
      ASSERT_OK(testing::upsert_concept(conn, concept_row));
    }
    std::vector<std::string> branches = {"main"};
    ASSERT_OK(conn.execute("BEGIN"));
    for (int step = 0; step < 120; ++step) {
      if (pick(12) == 0 && branches.size() < 6) {
        const std::string name = "f" + std::to_string(branches.size());
        ASSERT_OK(testing::fork_branch(conn, name,
                                       branches[pick(static_cast<int>(branches.size()))], next()));
        branches.push_back(name);
        continue;
      }
      const std::string& branch = branches[pick(static_cast<int>(branches.size()))];
      const int s = pick(kNodes);
      const int t = (s + 1 + pick(kNodes - 1)) % kNodes;
      testing::LinkRow row{.source_id = node(s), .target_id = node(t)};
      row.branch_id = branch;
      row.valid_from = year(2000 + pick(6) * 4);
      row.valid_to = pick(2) == 0 ? std::string(kOpen) : year(2000 + pick(6) * 4 + 2);
      row.weight = 1.0 + pick(5);
      row.recorded_at = next();
      // The schema refuses a second open interval; such draws are simply skipped.
      (void)testing::insert_link(conn, row);
    }
    ASSERT_OK(conn.execute("COMMIT"));
    for (const std::string& branch : branches) {
      const Lineage lineage = expect_ok(resolve_lineage(conn, branch));
      const std::vector<AncestryEntry>& ancestry = lineage.ancestors;
      for (int s = 0; s < kNodes; ++s) {
        for (int t = 0; t < kNodes; ++t) {
          if (s == t) continue;
          const auto keyed =
              visible_rows(conn, lineage.kind, ancestry, branch, node(s), node(t), true);
          const auto whole =
              visible_rows(conn, lineage.kind, ancestry, branch, node(s), node(t), false);
          EXPECT_EQ(keyed, whole) << "seed " << seed << " on " << branch << " " << node(s) << ">"
                                  << node(t);
          for (const std::string& row : keyed)
            logged += row.ends_with(" logged") ? 1 : 0;
        }
      }
    }
  }
  EXPECT_GE(logged, 20);  // the histories reach the log path, not only current rows
}

}  // namespace
}  // namespace korvane
