// Reconstruction on a lineage: the edge resolution by distance, and the lineage fold on a
// fork tree main -> A -> C written through the schema, hot and through the archive.
#include "temporal/reconstruct_on.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "sql/connection_setup.h"
#include "sql/statement.h"
#include "support/ledger_rows.h"
#include "support/test_support.h"
#include "temporal/fold_sql.h"
#include "temporal/reconstruct.h"

namespace korvane::temporal {
namespace {

using korvane::testing::ConceptRow;
using korvane::testing::expect_ok;
using korvane::testing::LinkRow;
using korvane::testing::stamp;
using korvane::testing::TempDir;

EdgeBelief belief(std::string source, std::string target, std::string valid_to, std::string branch,
                  std::string valid_from = "f") {
  return EdgeBelief{std::move(source),     std::move(target),   "T",
                    std::move(valid_from), std::move(valid_to), std::move(branch)};
}

TEST(ResolveLineageEdges, KeepsTheNearestBeliefPerKeyAndDropsForeignBranches) {
  const std::vector<AncestryEntry> lineage = {
      {"C", 0, std::nullopt}, {"A", 1, "t2"}, {"main", 2, "t1"}};
  struct Case {
    const char* what;
    std::vector<EdgeBelief> in;
    std::vector<EdgeBelief> out;
  };
  const std::vector<Case> cases = {
      {"a branch outside the lineage is dropped",
       {belief("a", "b", "open", "Z"), belief("a", "c", "open", "main")},
       {belief("a", "c", "open", "main")}},
      // The branch's closed interval hides the ancestor's open one, in either row order.
      {"nearest wins, closed over open",
       {belief("a", "b", "open", "main"), belief("a", "b", "x", "C"), belief("a", "b", "y", "A")},
       {belief("a", "b", "x", "C")}},
      {"nearest wins when it comes first",
       {belief("a", "b", "x", "A"), belief("a", "b", "open", "main")},
       {belief("a", "b", "x", "A")}},
      {"another valid_from is another key",
       {belief("a", "b", "open", "main", "f1"), belief("a", "b", "x", "C", "f2")},
       {belief("a", "b", "open", "main", "f1"), belief("a", "b", "x", "C", "f2")}},
      {"an equal distance keeps the lower belief",
       {belief("a", "b", "y", "A"), belief("a", "b", "x", "A")},
       {belief("a", "b", "x", "A")}},
      {"the answer is sorted",
       {belief("b", "a", "open", "main"), belief("a", "z", "open", "C")},
       {belief("a", "z", "open", "C"), belief("b", "a", "open", "main")}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resolve_lineage_edges(c.in, lineage), c.out) << c.what;
  }
}

// main: concepts a b c d and links a->b, a->c, then A forked at 100; main goes on (b->c,
// closing a->b, concept m); A mints ca and closes its inherited a->c; C forked from A
// at 200; A adds a->d; C restates a->b closed and main writes one last row.
class ReconstructOn : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 4; ++i)
      mint(std::string(1, static_cast<char>('a' + i)), i + 1, "main");
    ab_ = link("a", "b", 10, "main");
    ac_ = link("a", "c", 11, "main");
  }

  void grow_tree() {
    ASSERT_OK(korvane::testing::fork_branch(conn_, "A", "main", stamp(100)));
    link("b", "c", 110, "main");
    ASSERT_OK(korvane::testing::close_link(conn_, ab_, stamp(5), stamp(120)));
    mint("m", 130, "main");
    mint("ca", 140, "A");
    LinkRow inherited = ac_;
    inherited.branch_id = "A";
    ASSERT_OK(korvane::testing::close_link(conn_, inherited, stamp(7), stamp(150)));
    ASSERT_OK(korvane::testing::fork_branch(conn_, "C", "A", stamp(200)));
    link("a", "d", 210, "A");
    LinkRow restated = ab_;
    restated.branch_id = "C";
    ASSERT_OK(korvane::testing::close_link(conn_, restated, stamp(9), stamp(220)));
    mint("m", 300, "main");  // an update of m, the newest row of the log
  }

  void mint(const std::string& id, int at, const std::string& branch) {
    ASSERT_OK(korvane::testing::upsert_concept(conn_, ConceptRow{.id = id,
                                                                 .title = id + std::to_string(at),
                                                                 .recorded_at = stamp(at),
                                                                 .branch_id = branch}));
  }
  LinkRow link(const std::string& source, const std::string& target, int at,
               const std::string& branch) {
    LinkRow row{.source_id = source,
                .target_id = target,
                .edge_type = "T",
                .recorded_at = stamp(at),
                .branch_id = branch};
    EXPECT_TRUE(korvane::testing::insert_link(conn_, row).has_value());
    return row;
  }

  MaterializedState on(int at, std::string_view branch,
                       const std::optional<std::filesystem::path>& archive = std::nullopt) {
    return expect_ok(reconstruct_on(conn_, stamp(at), branch, archive, std::nullopt));
  }

  TempDir dir_;
  sql::Connection conn_ = korvane::testing::open_ledger(dir_.file("kb.db"));
  LinkRow ab_;
  LinkRow ac_;
};

std::vector<std::string> summary(const MaterializedState& state) {
  std::vector<std::string> out;
  for (const EdgeBelief& e : state.edges) {
    out.push_back(e.source + e.target + " " + (e.valid_to == kOpen ? "open" : e.valid_to) + " " +
                  e.branch);
  }
  std::vector<std::string> ids;
  for (const auto& [id, _] : state.concepts)
    ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  for (const std::string& id : ids)
    out.push_back("concept " + id);
  return out;
}

TEST_F(ReconstructOn, AnUnforkedLedgerAnswersAsReconstructAndKnowsOnlyItsTrunk) {
  for (int at : {0, 10, 11, 1000}) {
    EXPECT_EQ(on(at, "main"), expect_ok(reconstruct(conn_, stamp(at), std::nullopt, std::nullopt)));
  }
  for (std::string_view name : {"A", "", " main"}) {
    auto refused = reconstruct_on(conn_, stamp(1000), name, std::nullopt, std::nullopt);
    ASSERT_FALSE(refused.has_value());
    const auto* unknown = refused.error().as<errors::UnknownBranch>();
    ASSERT_NE(unknown, nullptr);
    EXPECT_EQ(unknown->branch, name);
  }
}

TEST_F(ReconstructOn, EachLineageSeesItsAncestorsUpToTheEarliestForkOnItsPath) {
  grow_tree();
  const std::string s5 = stamp(5), s7 = stamp(7), s9 = stamp(9);
  EXPECT_EQ(
      summary(on(1000, "main")),
      (std::vector<std::string>{"ab " + s5 + " main", "ac open main", "bc open main", "concept a",
                                "concept b", "concept c", "concept d", "concept m"}));
  EXPECT_EQ(summary(on(1000, "A")),
            (std::vector<std::string>{"ab open main", "ac " + s7 + " A", "ad open A", "concept a",
                                      "concept b", "concept c", "concept ca", "concept d"}));
  // The grandparent is cut at A's fork (100), not at C's (200).
  EXPECT_EQ(summary(on(1000, "C")),
            (std::vector<std::string>{"ab " + s9 + " C", "ac " + s7 + " A", "concept a",
                                      "concept b", "concept c", "concept ca", "concept d"}));
  // Before a branch's own rows (and before its fork) it sees its ancestors at that instant.
  EXPECT_EQ(summary(on(105, "A")), summary(on(100, "main")));
  EXPECT_EQ(summary(on(105, "C")), summary(on(100, "main")));
  EXPECT_EQ(summary(on(10, "C")),
            (std::vector<std::string>{"ab open main", "concept a", "concept b", "concept c",
                                      "concept d"}));

  // seq_anchor counts the lineage's rows only: main's last row is beyond C's reach.
  const MaterializedState c = on(1000, "C");
  const MaterializedState everything =
      expect_ok(reconstruct(conn_, stamp(1000), std::nullopt, std::nullopt));
  EXPECT_LT(c.seq_anchor, everything.seq_anchor);
  EXPECT_EQ(c.seq_anchor, everything.seq_anchor - 1);  // C's closing row came just before
  EXPECT_FALSE(c.predates_recorded_history);

  // Before anything was recorded, every lineage gets the flagged empty state.
  for (std::string_view branch : {"main", "A", "C"}) {
    const MaterializedState early = on(-500, branch);
    EXPECT_TRUE(early.predates_recorded_history);
    EXPECT_TRUE(early.edges.empty());
    EXPECT_TRUE(early.concepts.empty());
  }
  auto refused = reconstruct_on(conn_, stamp(1000), "Main", std::nullopt, std::nullopt);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().as<errors::UnknownBranch>(), nullptr);
}

// Superseded rows recorded before `cutoff` moved to an archive file, as an archive
// session moves them: the newest row of each entity and branch stays hot.
void archive_superseded(const sql::Connection& conn, const std::string& archive,
                        const std::string& cutoff) {
  const std::string superseded =
      " WHERE recorded_at < '" + cutoff +
      "' AND EXISTS (SELECT 1 FROM main.transaction_log newer WHERE newer.entity_id = "
      "transaction_log.entity_id AND newer.branch_id = transaction_log.branch_id AND "
      "newer.seq_id > transaction_log.seq_id)";
  ASSERT_OK(conn.execute("ATTACH DATABASE '" + archive + "' AS cold"));
  ASSERT_OK(conn.execute(
      "CREATE TABLE cold.transaction_log (seq_id INTEGER PRIMARY KEY, table_name TEXT, "
      "entity_id TEXT, operation TEXT, payload TEXT, recorded_at TEXT, branch_id TEXT)"));
  ASSERT_OK(conn.execute("BEGIN IMMEDIATE"));
  ASSERT_OK(conn.execute("CREATE TABLE korvane_archive_session (x)"));
  ASSERT_OK(conn.execute(
      "INSERT INTO cold.transaction_log SELECT seq_id, table_name, entity_id, operation, "
      "payload, recorded_at, branch_id FROM main.transaction_log" +
      superseded));
  ASSERT_OK(conn.execute("DELETE FROM main.transaction_log" + superseded));
  ASSERT_OK(conn.execute("DROP TABLE korvane_archive_session"));
  ASSERT_OK(conn.execute("COMMIT"));
  ASSERT_OK(conn.execute("DETACH DATABASE cold"));
}

TEST_F(ReconstructOn, FoldsTheArchiveTooWhenRowsWereArchivedOut) {
  grow_tree();
  // 1000 lies after the newest hot row, yet A's view needs main's open a->b, which the
  // session moved out because main closed it after A's fork.
  const std::vector<int> instants = {10, 105, 125, 215, 1000};
  std::vector<MaterializedState> before;
  for (std::string_view branch : {"main", "A", "C"}) {
    for (int at : instants)
      before.push_back(on(at, branch));
  }
  const std::filesystem::path archive = dir_.path() / "kb_archive.db";
  archive_superseded(conn_, archive.string(), stamp(250));

  sql::Connection reader = expect_ok(sql::open_ledger_reader(dir_.file("kb.db"), std::nullopt));
  size_t i = 0;
  for (std::string_view branch : {"main", "A", "C"}) {
    for (int at : instants) {
      MaterializedState state =
          expect_ok(reconstruct_on(reader, stamp(at), branch, archive, std::nullopt));
      EXPECT_EQ(state, before[i++]) << branch << " at " << at;
    }
  }
  std::filesystem::remove(archive);
  auto missing = reconstruct_on(reader, stamp(105), "C", archive, std::nullopt);
  ASSERT_FALSE(missing.has_value());
  const auto* corrupt = missing.error().as<errors::ReplayCorrupt>();
  ASSERT_NE(corrupt, nullptr);
  EXPECT_EQ(corrupt->seq, 0);
  EXPECT_TRUE(corrupt->reason.starts_with("archive database file ")) << corrupt->reason;
}

// A lineage fold reads the log once, however many entries its lineage has: the log is
// the outer loop of the plan and the lineage's VALUES the inner one, and the time index
// (one range per entry, each fetching every row up to the instant) is never used. With
// or without the engine's statistics.
TEST_F(ReconstructOn, TheLineageFoldReadsTheLogOnceWhateverTheDepth) {
  grow_tree();
  for (bool analyzed : {false, true}) {
    if (analyzed) ASSERT_OK(conn_.execute("ANALYZE"));
    for (size_t entries : {1u, 3u, 6u}) {
      auto stmt =
          expect_ok(conn_.prepare("EXPLAIN QUERY PLAN " + fold_sql({.lineage_entries = entries})));
      std::vector<std::string> lines;
      while (expect_ok(stmt.step()))
        lines.push_back(stmt.column_string(3));
      const auto at = [&](std::string_view prefix) {
        return std::find_if(lines.begin(), lines.end(),
                            [&](const std::string& l) { return l.starts_with(prefix); }) -
               lines.begin();
      };
      const auto log = std::min(at("SCAN tl"), at("SEARCH tl"));
      const std::string context =
          std::to_string(entries) + (analyzed ? " analyzed" : "") + ": " + lines.front();
      ASSERT_LT(log, static_cast<ptrdiff_t>(lines.size())) << context;
      EXPECT_LT(log, at("SCAN g")) << context;
      for (const std::string& line : lines)
        EXPECT_EQ(line.find("idx_txlog_time"), std::string::npos) << context << " | " << line;
    }
  }
}

}  // namespace
}  // namespace korvane::temporal
