// The fork command: its refusals in their order, the parent's cut against the turn's
// stamp, the cached branch rows forgotten whatever the outcome, and a fork that copies
// nothing yet is seen by the very next write.
#include "writer/fork.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "support/actor_harness.h"
#include "support/ledger_rows.h"
#include "support/test_support.h"
#include "writer/write_caches.h"

namespace korvane {
namespace {

using testing::ActorHarness;
using testing::harness_stamp;

int64_t branch_count(const sql::Connection& conn) {
  return testing::count_rows(conn, "SELECT COUNT(*) FROM branches");
}

// Each refusal is checked before anything is written, in a fixed order, and the turn
// still consumes its stamp.
TEST(Fork, RefusalsComeInTheirOrderAndWriteNothing) {
  testing::TempDir dir;
  ActorHarness harness(dir.file("ledger.db"));
  auto a = harness.fork("a");
  ASSERT_OK(a);
  EXPECT_EQ(*a, (Branch{"a", "main", harness_stamp(0), harness_stamp(0)}));

  struct Case {
    const char* name;
    std::string branch, parent;
    ErrorKind expected;
    std::string named;  // the branch the error carries
  };
  const std::vector<Case> cases = {
      {"the trunk's name is taken", "main", "a", ErrorKind::BranchExists, "main"},
      {"a taken name before an unknown parent", "a", "nowhere", ErrorKind::BranchExists, "a"},
      {"an unknown parent", "x", "nowhere", ErrorKind::UnknownBranch, "nowhere"},
      {"names compare as bytes", "x", "Main", ErrorKind::UnknownBranch, "Main"},
  };
  int64_t stamps = 1;
  for (const Case& c : cases) {
    auto refused = harness.fork(c.branch, c.parent);
    ASSERT_FALSE(refused.has_value()) << c.name;
    EXPECT_EQ(refused.error().kind(), c.expected) << c.name << ": " << refused.error().message();
    if (const auto* exists = refused.error().as<errors::BranchExists>()) {
      EXPECT_EQ(exists->branch, c.named) << c.name;
    } else if (const auto* unknown = refused.error().as<errors::UnknownBranch>()) {
      EXPECT_EQ(unknown->branch, c.named) << c.name;
    }
    EXPECT_EQ(branch_count(harness.ledger()), 2) << c.name;
    EXPECT_EQ(harness.clock().peek(), harness_stamp(++stamps)) << c.name << ": stamp consumed";
  }
  EXPECT_EQ(harness.metrics().kinds[static_cast<size_t>(CommandKind::Fork)].turns.load(),
            1 + cases.size());
}

// The parent's own cut bounds the child's: a stamp before it is refused, an equal one is
// not, and the trunk (no cut) never refuses. Every outcome forgets the cached rows.
TEST(Fork, TheStampMayNotPrecedeTheParentsCut) {
  testing::TempDir dir;
  const sql::Connection conn = testing::open_ledger(dir.file("ledger.db"));
  WriteCaches caches;
  ASSERT_OK(handle_fork(caches, conn, "p", "main", testing::stamp(100)));

  struct Case {
    const char* name;
    std::string branch, parent, stamp;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"one microsecond before the parent's cut", "early", "p", testing::stamp(99), true},
      {"at the parent's cut", "equal", "p", testing::stamp(100), false},
      {"after it", "later", "p", testing::stamp(101), false},
      {"from the trunk, long before", "old", "main", "2001-01-01T00:00:00.000000Z", false},
  };
  for (const Case& c : cases) {
    ASSERT_OK(branch_rows(caches, conn));  // primed, so the check shows
    auto forked = handle_fork(caches, conn, c.branch, c.parent, c.stamp);
    EXPECT_TRUE(caches.branch_rows_unchecked) << c.name << ": rows to be checked";
    const auto rows = testing::expect_ok(branch_rows(caches, conn));
    EXPECT_EQ(std::ranges::count(rows, c.branch, &BranchRow::branch_id), c.refused ? 0 : 1)
        << c.name << ": the copy as the table holds it";
    if (!c.refused) {
      ASSERT_OK(forked);
      EXPECT_EQ(*forked, (Branch{c.branch, c.parent, c.stamp, c.stamp})) << c.name;
      continue;
    }
    ASSERT_FALSE(forked.has_value()) << c.name;
    const auto* precedes = forked.error().as<errors::ForkPrecedesParent>();
    ASSERT_NE(precedes, nullptr) << c.name << ": " << forked.error().message();
    EXPECT_EQ(forked.error().message(), "branch early would fork from p at " + c.stamp +
                                            ", before p itself was cut at " + testing::stamp(100));
    EXPECT_EQ(testing::count_rows(conn, "SELECT COUNT(*) FROM branches WHERE branch_id = 'early'"),
              0);
  }
}

// Every row of a table as one text, in a fixed order: equal texts mean equal tables.
std::string table_content(const sql::Connection& conn, const std::string& table,
                          const std::string& order) {
  auto stmt = testing::expect_ok(conn.prepare("SELECT * FROM " + table + " ORDER BY " + order));
  std::string content;
  while (testing::expect_ok(stmt.step())) {
    for (int i = 0; i < stmt.column_count(); ++i) {
      content.append(stmt.column_is_null(i) ? "NULL" : stmt.column_string(i)).push_back('\x1f');
    }
    content.push_back('\n');
  }
  return content;
}

// A fork writes one row of `branches` and leaves every ledger table as it was, however
// much history the parent holds; the actor, which resolved lineages against its cached
// rows just before, resolves the new branch on the very next write.
TEST(Fork, CopiesNoRowAndTheNextWriteResolvesTheBranch) {
  testing::TempDir dir;
  ActorHarness harness(dir.file("ledger.db"));
  harness.seed_concepts({"a", "b", "c"});
  for (const char* target : {"b", "c"}) {
    EdgeAssertion e;
    e.source_id = "a";
    e.target_id = target;
    e.edge_type = "knows";
    e.valid_from = "2024-01-01T00:00:00.000000Z";
    ASSERT_OK(harness.assert_edge(e));
  }
  ASSERT_OK(harness.retire("a", "b", "knows", "2024-01-01T00:00:00.000000Z",
                           "2024-03-01T00:00:00.000000Z"));
  const std::vector<std::pair<std::string, std::string>> tables = {
      {"links", "rowid"},
      {"concepts", "rowid_pk"},
      {"transaction_log", "seq_id"},
      {"links_current", "source_id, target_id, edge_type, valid_from, branch_id"},
  };
  std::vector<std::string> before;
  for (const auto& [table, order] : tables)
    before.push_back(table_content(harness.ledger(), table, order));

  ASSERT_OK(harness.fork("exp"));
  for (size_t i = 0; i < tables.size(); ++i) {
    EXPECT_EQ(table_content(harness.ledger(), tables[i].first, tables[i].second), before[i])
        << tables[i].first;
  }

  EdgeAssertion on_exp;
  on_exp.source_id = "b";
  on_exp.target_id = "c";
  on_exp.edge_type = "knows";
  on_exp.valid_from = "2024-01-01T00:00:00.000000Z";
  on_exp.branch = "exp";
  ASSERT_OK(harness.assert_edge(on_exp));
  EXPECT_EQ(testing::count_rows(harness.ledger(),
                                "SELECT COUNT(*) FROM links_current WHERE branch_id = 'exp'"),
            1);
}

}  // namespace
}  // namespace korvane
