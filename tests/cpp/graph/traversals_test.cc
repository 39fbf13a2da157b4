// Traversals: where each bound value of the walk goes, the clamp of unsigned values,
// and on a real store the ids a walk reaches under each filter, the exact report of a
// ceiling, lineages and recorded instants, the order of the checks, and the attribute
// modes of traverse.
#include "graph/walk_sql.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "branch/lineage_sql.h"
#include "database.h"
#include "schema/speed_indexes.h"
#include "sql/connection.h"
#include "support/test_support.h"
#include "util/clock.h"
#include "util/timestamp.h"

namespace korvane::graph {
namespace {

using korvane::testing::kI64Max;
using korvane::testing::kJan;
using korvane::testing::kJul;
using korvane::testing::kMar;
using korvane::testing::kU64Max;
using korvane::testing::no_cadence;

using testing::at;
using testing::expect_ok;
using testing::TempDir;

constexpr std::string_view kStart = "2030-01-01T00:00:00.000000Z";

TEST(WalkSql, NumbersEveryShapeWithoutGaps) {
  struct Case {
    WalkShape shape;
    std::optional<int> branch, recorded, seq_bound;
    int first_edge_type;
    std::optional<int> limit;
    int first_lineage;
    std::optional<int> depth_asked;
  };
  constexpr std::nullopt_t kNone = std::nullopt;
  const Case cases[] = {
      {{LineageKind::Unforked, 0, false, 0, false}, kNone, kNone, kNone, 5, kNone, 5, kNone},
      {{LineageKind::Unforked, 0, true, 2, true}, kNone, 5, 6, 7, 9, 10, 10},
      {{LineageKind::Trunk, 0, false, 1, true}, 5, kNone, kNone, 6, 7, 8, 8},
      {{LineageKind::Trunk, 0, true, 0, false}, 5, 6, 7, 8, kNone, 8, kNone},
      {{LineageKind::Branch, 2, true, 2, true}, 5, 6, 7, 8, 10, 11, 17},
  };
  for (const Case& c : cases) {
    const WalkNumbers n = walk_numbers(c.shape);
    EXPECT_EQ(n.branch, c.branch);
    EXPECT_EQ(n.recorded, c.recorded);
    EXPECT_EQ(n.seq_bound, c.seq_bound);
    EXPECT_EQ(n.first_edge_type, c.first_edge_type);
    EXPECT_EQ(n.limit, c.limit);
    EXPECT_EQ(n.first_lineage, c.first_lineage);
    EXPECT_EQ(n.depth_asked, c.depth_asked);
  }
  // Two types are an outer loop over their values, each seeking its own type: no list
  // of types on the index.
  EXPECT_EQ(walk_cte({LineageKind::Trunk, 0, false, 2, true}),
            "\nWITH RECURSIVE walk_types(edge_type) AS NOT MATERIALIZED (VALUES (?6), (?7)),\n"
            "walk(node_id, depth) AS (\n"
            "    SELECT ?1, 0\n"
            "    UNION\n"
            "    SELECT l.target_id, w.depth + 1\n"
            "    FROM walk_types et CROSS JOIN walk w\n"
            "    CROSS JOIN links_current l INDEXED BY " +
                std::string(kTypedWalkIndex) +
                " ON l.source_id = w.node_id\n"
                "    WHERE likelihood(w.depth < ?2, 1e-6)\n"
                "      AND l.valid_from <= ?3 AND ?3 < l.valid_to\n"
                "      AND l.weight >= ?4 AND +l.branch_id = ?5\n"
                "      AND l.edge_type = et.edge_type\n"
                "    LIMIT ?8\n"
                ")");
}

TEST(WalkSql, UnsignedValuesAreClampedToAnSqliteInteger) {
  const std::pair<uint64_t, int64_t> cases[] = {{0, 0},
                                                {7, 7},
                                                {uint64_t(kI64Max), kI64Max},
                                                {uint64_t(kI64Max) + 1, kI64Max},
                                                {kU64Max, kI64Max}};
  for (auto [value, bound] : cases)
    EXPECT_EQ(sql_integer(value), bound) << value;
}

std::vector<std::string> ids(std::initializer_list<const char*> list) {
  return {list.begin(), list.end()};
}

// a -> b -> c -> a (a cycle), a -likes(0.5)-> d -> e (e retired), a -> g only in
// [Jan, Jul), r (retired) -> b; and apart: s -> t1, s -> t2 -> t1 (t1 walked at two
// depths). Every concept valid from Jan on; d only until Mar.
class TraversalStore : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("kb.db");
    clock_ = std::make_shared<FakeClock>(at(kStart));
    db_ = expect_ok(Database::open_with_clock(path_, clock_, no_cadence()));
    for (const char* id : {"a", "b", "c", "d", "e", "g", "r", "s", "t1", "t2", "z", "y"}) {
      ASSERT_OK(db_->upsert_concept(concept_row(id, id)));
    }
    ConceptUpsert d = concept_row("d", "d");
    d.valid_to = std::string(kMar);
    ASSERT_OK(db_->upsert_concept(d));
    for (auto [source, target] : {std::pair{"a", "b"},
                                  {"b", "c"},
                                  {"c", "a"},
                                  {"d", "e"},
                                  {"r", "b"},
                                  {"s", "t1"},
                                  {"s", "t2"},
                                  {"t2", "t1"}}) {
      ASSERT_OK(db_->assert_edge(edge(source, target)));
    }
    EdgeAssertion likes = edge("a", "d", "likes");
    likes.weight = 0.5;
    ASSERT_OK(db_->assert_edge(likes));
    EdgeAssertion bounded = edge("a", "g");
    bounded.valid_to = std::string(kJul);
    ASSERT_OK(db_->assert_edge(bounded));
    for (const char* id : {"e", "r"}) {
      ConceptUpsert retired = concept_row(id, id);
      retired.retired = true;
      ASSERT_OK(db_->upsert_concept(retired));
    }
  }
  void TearDown() override { EXPECT_TRUE(Database::close(std::move(db_)).has_value()); }

  static ConceptUpsert concept_row(std::string id, std::string title) {
    ConceptUpsert row;
    row.id = std::move(id);
    row.title = std::move(title);
    row.valid_from = std::string(kJan);
    return row;
  }
  static EdgeAssertion edge(std::string source, std::string target, std::string type = "knows",
                            std::optional<std::string> branch = std::nullopt) {
    EdgeAssertion e;
    e.source_id = std::move(source);
    e.target_id = std::move(target);
    e.edge_type = std::move(type);
    e.valid_from = std::string(kJan);
    e.branch = std::move(branch);
    return e;
  }
  static TraversalBuilder walk(std::string start, uint64_t depth) {
    TraversalBuilder request;
    request.start_node = std::move(start);
    request.max_depth = depth;
    return request;
  }
  // The newest stamp issued so far: what was believed before the next write.
  std::string last_stamp() const { return format_timestamp(testing::plus(at(clock_->peek()), -1)); }
  TraversalIds run(const TraversalBuilder& request) {
    return expect_ok(db_->traverse_ids(request, kMar));
  }

  TempDir dir_;
  std::string path_;
  std::shared_ptr<FakeClock> clock_;
  std::unique_ptr<Database> db_;
};

TEST_F(TraversalStore, WalksOutEdgesUnderEveryFilter) {
  struct Case {
    const char* name;
    TraversalBuilder request;
    std::vector<std::string> expected;
  };
  auto with = [](TraversalBuilder request, auto change) {
    change(request);
    return request;
  };
  const Case cases[] = {
      {"depth 0 keeps the start", walk("a", 0), ids({"a"})},
      {"depth 1", walk("a", 1), ids({"a", "b", "d", "g"})},
      {"a retired target is dropped, the cycle adds no id", walk("a", 3),
       ids({"a", "b", "c", "d", "g"})},
      {"in-edges are not followed", walk("b", 1), ids({"b", "c"})},
      {"one edge type", with(walk("a", 2), [](auto& r) { r.edge_types = {"likes"}; }),
       ids({"a", "d"})},
      {"an empty type list follows every type",
       with(walk("a", 1), [](auto& r) { r.edge_types = {}; }), ids({"a", "b", "d", "g"})},
      {"weight floor", with(walk("a", 1), [](auto& r) { r.min_weight = 0.75; }),
       ids({"a", "b", "g"})},
      {"an interval ending at the instant is excluded",
       with(walk("a", 1), [](auto& r) { r.as_of_valid = std::string(kJul); }),
       ids({"a", "b", "d"})},
      {"an interval starting at the instant is included",
       with(walk("a", 1), [](auto& r) { r.as_of_valid = "2024-01-01T00:00:00Z"; }),
       ids({"a", "b", "d", "g"})},
      {"a retired start is walked but not returned", walk("r", 1), ids({"b"})},
      {"an unknown start", walk("nobody", 3), ids({})},
      {"a depth past any integer", walk("a", kU64Max), ids({"a", "b", "c", "d", "g"})},
  };
  for (const Case& c : cases) {
    const TraversalIds got = run(c.request);
    EXPECT_EQ(got.ids, c.expected) << c.name;
    EXPECT_EQ(got.outcome, WalkOutcome::Complete) << c.name;
  }
}

// s walks (s,0), (t1,1), (t2,1), (t1,2): four rows, three ids. The outcome says whether
// the ceiling stopped the walk, which neither the id count nor the row count tells.
TEST_F(TraversalStore, TheCeilingIsReportedExactly) {
  expect_ok(db_->fork("x"));  // main reads as the trunk, x through its ancestry
  struct Case {
    uint64_t limit;
    WalkOutcome outcome;
  };
  for (const Case& c :
       {Case{0, WalkOutcome::Truncated}, Case{1, WalkOutcome::Truncated},
        Case{3, WalkOutcome::Truncated}, Case{4, WalkOutcome::Complete},
        Case{5, WalkOutcome::Complete}, Case{uint64_t(kI64Max), WalkOutcome::Complete},
        Case{kU64Max, WalkOutcome::Complete}}) {
    for (const char* branch : {"main", "x"}) {
      TraversalBuilder request = walk("s", 2);
      request.limit = c.limit;
      request.branch = std::string(branch);
      const TraversalIds got = run(request);
      EXPECT_EQ(got.outcome, c.outcome) << branch << " limit " << c.limit;
      if (c.outcome == WalkOutcome::Complete) {
        EXPECT_EQ(got.ids, ids({"s", "t1", "t2"})) << branch << " limit " << c.limit;
      } else {
        EXPECT_LE(got.ids.size(), c.limit) << branch << " limit " << c.limit;
      }
    }
  }

  // Deeper than the store has rows the statement cuts the depth bound, and the rows past
  // the cut still count. Over "knows" edges valid in March, a's depths hold {a}, {b, g},
  // {c}, then again: depths 0..d hold d + 1 + (d + 2) / 3 rows, 2^64 + (2^64 + 1) / 3 at
  // the deepest.
  const std::string recorded = last_stamp();
  for (uint64_t depth : {uint64_t{100}, uint64_t{301}, kU64Max}) {
    const uint64_t rows = depth == kU64Max ? kU64Max : depth + 1 + (depth + 2) / 3;
    for (uint64_t limit : {uint64_t{66}, rows - 1, rows}) {
      const bool truncated = depth == kU64Max || rows > limit;
      for (const char* branch : {"main", "x"}) {
        for (bool at_instant : {false, true}) {
          TraversalBuilder request = walk("a", depth);
          request.limit = limit;
          request.edge_types = {"knows"};
          request.branch = std::string(branch);
          if (at_instant) request.as_of_recorded = recorded;
          const TraversalIds got = run(request);
          EXPECT_EQ(got.outcome, truncated ? WalkOutcome::Truncated : WalkOutcome::Complete)
              << branch << at_instant << " depth " << depth << " limit " << limit;
          EXPECT_EQ(got.ids, ids({"a", "b", "c", "g"}))
              << branch << at_instant << " depth " << depth << " limit " << limit;
        }
      }
    }
  }
}

TEST_F(TraversalStore, LineagesAndRecordedInstants) {
  const std::string before = last_stamp();
  ASSERT_OK(db_->assert_edge(edge("a", "y")));
  expect_ok(db_->fork("x"));
  ASSERT_OK(db_->assert_edge(edge("b", "z", "knows", "x")));
  ASSERT_OK(db_->retire_edge_on("a", "d", "likes", std::string(kJan), std::string(kMar), "x"));
  ASSERT_OK(db_->assert_edge(edge("c", "z")));  // main, after the fork
  const std::string after = last_stamp();

  struct Case {
    const char* name;
    std::optional<std::string> branch;
    std::optional<std::string> recorded;
    std::string valid;
    std::vector<std::string> expected;
  };
  const std::string jul(kJul), mar(kMar);
  const Case cases[] = {
      {"main now", std::nullopt, std::nullopt, jul, ids({"a", "b", "c", "d", "y"})},
      {"main before", std::nullopt, before, jul, ids({"a", "b", "c", "d"})},
      {"x sees its own edge and its retirement", "x", std::nullopt, jul,
       ids({"a", "b", "c", "y", "z"})},
      {"x before its retirement took effect", "x", std::nullopt, "2024-02-01T00:00:00.000000Z",
       ids({"a", "b", "c", "d", "g", "y", "z"})},
      {"x recorded after", "x", after, jul, ids({"a", "b", "c", "y", "z"})},
      {"x recorded before it existed", "x", before, jul, ids({"a", "b", "c", "d"})},
      {"main recorded after", std::nullopt, after, mar, ids({"a", "b", "c", "d", "g", "y"})},
  };
  for (const Case& c : cases) {
    TraversalBuilder request = walk("a", 2);
    request.branch = c.branch;
    request.as_of_recorded = c.recorded;
    request.as_of_valid = c.valid;
    EXPECT_EQ(run(request).ids, c.expected) << c.name;
  }
}

TEST_F(TraversalStore, ChecksComeInTheirOrder) {
  TraversalBuilder unknown = walk("a", 1);
  unknown.branch = "nope";
  auto refused = db_->traverse_ids(unknown, kMar);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().as<errors::UnknownBranch>(), nullptr) << refused.error().message();

  // An unstated mode is refused before the walk: even on an unknown branch.
  unknown.as_of_recorded = "2020-01-01T00:00:00Z";
  auto unstated = db_->traverse(unknown, kMar);
  ASSERT_FALSE(unstated.has_value());
  ASSERT_NE(unstated.error().as<errors::AttributeModeUnstated>(), nullptr);
  EXPECT_EQ(unstated.error().as<errors::AttributeModeUnstated>()->as_of.render(),
            "as_of_recorded(2020-01-01T00:00:00.000000Z)");

  // An archive session removed the oldest log row: the hot log no longer reaches back.
  {
    sql::Connection conn = testing::open_ledger(path_);
    ASSERT_OK(conn.execute("BEGIN IMMEDIATE"));
    ASSERT_OK(conn.execute("CREATE TABLE korvane_archive_session (x)"));
    ASSERT_OK(conn.execute(
        "DELETE FROM transaction_log WHERE seq_id = (SELECT MIN(seq_id) FROM transaction_log)"));
    ASSERT_OK(conn.execute("DROP TABLE korvane_archive_session"));
    ASSERT_OK(conn.execute("COMMIT"));
  }
  auto unreachable = db_->traverse_ids(unknown, kMar);  // the reach before the lineage
  ASSERT_FALSE(unreachable.has_value());
  const auto* error = unreachable.error().as<errors::RecordedInstantUnreachable>();
  ASSERT_NE(error, nullptr) << unreachable.error().message();
  EXPECT_EQ(error->ts, "2020-01-01T00:00:00.000000Z");

  for (auto [valid, now] : {std::pair<std::string, std::string>{"soon", std::string(kMar)},
                            {std::string(kMar), "later"}}) {
    TraversalBuilder request = walk("a", 1);
    request.as_of_valid = valid;
    auto bad = db_->traverse_ids(request, now);
    ASSERT_FALSE(bad.has_value());
    EXPECT_NE(bad.error().as<errors::InvalidTimestamp>(), nullptr) << bad.error().message();
  }
}

// Open lays the indexes a typed walk seeks by, and goes on when it cannot (the file full);
// another handle may drop them too. Typed walks then read every link of a node and keep
// their types', and untyped walks at a recorded instant read the log untyped: the same
// answers, now, at a recorded instant and on a branch.
TEST_F(TraversalStore, WalksAnswerAlikeWithoutTheIndexesTheySeekBy) {
  expect_ok(db_->fork("x"));
  ASSERT_OK(db_->assert_edge(edge("b", "z", "likes", "x")));
  const std::string recorded = last_stamp();
  ASSERT_OK(db_->assert_edge(edge("d", "y", "likes")));
  auto answers = [&] {
    std::vector<std::string> out;
    for (const std::vector<std::string>& types :
         {std::vector<std::string>{"likes"}, {"knows", "likes"}, {"likes", "knows"}, {}}) {
      for (const char* branch : {"main", "x"}) {
        for (bool at_instant : {false, true}) {
          for (std::optional<uint64_t> limit : {std::optional<uint64_t>(), std::optional(100ul)}) {
            TraversalBuilder request = walk("a", 3);
            request.attribute_mode = AttributeMode::Omit;
            request.edge_types = types;
            request.branch = std::string(branch);
            request.limit = limit;
            if (at_instant) request.as_of_recorded = recorded;
            std::string line = (types.empty() ? "any" : types[0]) + std::to_string(types.size()) +
                               branch + std::to_string(at_instant) +
                               std::to_string(limit.has_value()) + ":";
            for (const std::string& id : run(request).ids)
              line += " " + id;
            const Subgraph loaded = expect_ok(db_->load_subgraph(request, kMar, 1 << 20));
            line += " / " + std::to_string(loaded.node_count()) + " " +
                    std::to_string(loaded.edge_count());
            out.push_back(std::move(line));
          }
        }
      }
    }
    return out;
  };
  const std::vector<std::string> indexed = answers();
  sql::Connection conn = testing::open_ledger(path_);
  // The handle's connections remember that the indexes were there: the drop must reach
  // each one's next walk, and so must laying them again.
  ASSERT_OK(conn.execute_script("DROP INDEX " + std::string(kTypedWalkIndex) + "; DROP INDEX " +
                                std::string(kLinkTypeLogIndex)));
  EXPECT_EQ(answers(), indexed);
  for (std::string_view text : ddl::kCreateSpeedIndices)
    ASSERT_OK(conn.execute(text));
  EXPECT_EQ(answers(), indexed);
  EXPECT_EQ(indexed[0], "likes1main00: a d y / 3 2");
}

// Once the store has statistics (close runs PRAGMA optimize), the planner must still
// seek each walked node's edges (through the covering index, on a store that never
// forked), and never build a Bloom filter over a whole table before the walk's joins:
// that read all of links_current on every walk, however few nodes it reached.
TEST_F(TraversalStore, WalksSeekTheirEdgesOnceTheStoreHasStatistics) {
  sql::Connection conn = testing::open_ledger(path_);
  ASSERT_OK(conn.execute("ANALYZE"));
  auto plan_of = [&](const std::string& text) {
    std::vector<std::string> details;
    auto stmt = expect_ok(conn.prepare("EXPLAIN QUERY PLAN " + text));
    while (expect_ok(stmt.step()))
      details.push_back(stmt.column_string(3));
    return details;
  };
  for (LineageKind kind : {LineageKind::Unforked, LineageKind::Trunk, LineageKind::Branch}) {
    for (bool recorded : {false, true}) {
      for (bool limited : {false, true}) {
        const WalkShape shape{.kind = kind,
                              .ancestry = kind == LineageKind::Branch ? size_t{2} : 0,
                              .recorded = recorded,
                              .edge_types = 1,
                              .limited = limited};
        for (const std::string& text : {traverse_ids_sql(shape), subgraph_edges_sql(shape)}) {
          for (const std::string& detail : plan_of(text)) {
            // The walk's own joins: its step and probe (l), the concepts (c) and the log
            // rows (t) of the walked ids.
            for (const char* alias :
                 {"BLOOM FILTER ON l ", "BLOOM FILTER ON c ", "BLOOM FILTER ON t "}) {
              EXPECT_FALSE(detail.starts_with(alias))
                  << static_cast<int>(kind) << recorded << limited << ": " << detail;
            }
            // Off the trunk the relation also reads branch columns the index lacks.
            if (kind == LineageKind::Unforked && detail.starts_with("SEARCH l ")) {
              EXPECT_NE(detail.find("COVERING INDEX"), std::string::npos)
                  << static_cast<int>(kind) << recorded << limited << ": " << detail;
            }
          }
        }
      }
    }
  }
}

TEST_F(TraversalStore, TraverseHydratesUnderEachMode) {
  const std::string before = last_stamp();
  ConceptUpsert renamed = concept_row("b", "b2");
  renamed.content = "now";
  renamed.extra = R"({"z":1,"a":[true]})";
  ASSERT_OK(db_->upsert_concept(renamed));

  auto titles = [](const std::vector<NodeAttributes>& nodes) {
    std::vector<std::string> out;
    for (const NodeAttributes& node : nodes)
      out.push_back(node.id + "=" + node.title);
    return out;
  };
  struct Case {
    const char* name;
    std::optional<AttributeMode> mode;
    std::optional<std::string> valid;
    std::optional<std::string> recorded;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"no instant, no mode: live",
       std::nullopt,
       std::nullopt,
       std::nullopt,
       {"a=a", "b=b2", "d=d", "g=g"}},
      {"current ignores the valid instant",
       AttributeMode::Current,
       std::string(kMar),
       std::nullopt,
       {"a=a", "b=b2", "d=d", "g=g"}},
      {"at time: valid rows only",
       AttributeMode::AtTime,
       std::string(kMar),
       std::nullopt,
       {"a=a", "b=b2", "g=g"}},
      {"at time, recorded: the logged text",
       AttributeMode::AtTime,
       std::nullopt,
       before,
       {"a=a", "b=b", "d=d", "g=g"}},
      {"current, recorded: live text over the past topology",
       AttributeMode::Current,
       std::nullopt,
       before,
       {"a=a", "b=b2", "d=d", "g=g"}},
      {"omit", AttributeMode::Omit, std::nullopt, std::nullopt, {}},
  };
  for (const Case& c : cases) {
    TraversalBuilder request = walk("a", 1);
    request.attribute_mode = c.mode;
    request.as_of_valid = c.valid;
    request.as_of_recorded = c.recorded;
    EXPECT_EQ(titles(expect_ok(db_->traverse(request, "2024-02-01T00:00:00.000000Z"))), c.expected)
        << c.name;
  }

  TraversalBuilder logged = walk("b", 0);
  logged.attribute_mode = AttributeMode::AtTime;
  logged.as_of_recorded = last_stamp();
  const std::vector<NodeAttributes> nodes = expect_ok(db_->traverse(logged, kMar));
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0], (NodeAttributes{.id = "b",
                                      .title = "b2",
                                      .content = "now",
                                      .embedding_model = std::nullopt,
                                      .extra = R"({"a":[true],"z":1})"}));
}

}  // namespace
}  // namespace korvane::graph
