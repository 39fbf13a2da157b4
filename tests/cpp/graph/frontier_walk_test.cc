// The node-once walk against the recursive walk it stands in for: on seeded random
// graphs (cycles, self-loops, parallel edges, ids holding bars, hubs of another link
// type, link types equal up to a NUL, retired concepts, edges retired and re-asserted)
// under every lineage kind, now and at recorded instants between versions of a link,
// over every type and over some, the walk without a ceiling and the walk under a ceiling it never
// reaches (which keeps the recursive statement) give the same ids, hydrations, subgraphs
// (list order and string numbering included), estimates and budget failures. Then the
// cases a wrong frontier would get wrong with fixed answers, the early stop of an
// oversized load, and the frontier statement's plans.
#include "graph/frontier_walk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "branch/lineage.h"
#include "branch/lineage_sql.h"
#include "database.h"
#include "graph/frontier_sql.h"
#include "sql/connection.h"
#include "support/test_support.h"
#include "temporal/concept_read_sql.h"
#include "temporal/log_sql.h"
#include "temporal/read_plan_sql.h"
#include "util/clock.h"
#include "util/enum_index.h"
#include "util/timestamp.h"

namespace korvane::graph {
namespace {

using korvane::testing::kJan;
using korvane::testing::kJul;
using korvane::testing::kMar;
using korvane::testing::kMay;
using korvane::testing::kU64Max;
using korvane::testing::no_cadence;

using testing::at;
using testing::expect_ok;
using testing::TempDir;

// "a" and "a|b" (and "b" and "b|") share the prefix a source's log range starts with;
// a link a -> b|c and a link a|b -> c of one type and valid_from share a log entity id.
const std::vector<std::string> kNodes = {"a", "a|b", "b", "b|", "c", "d|x|y", "e", "f", "b|c"};

// Two link types equal up to a NUL, and the type sets the walks are asked under: every
// type, one type among hubs of another, and several types two of which share the log's
// type index key.
const std::string kNulA("v\0a", 3);
const std::string kNulB("v\0b", 3);
const std::vector<std::vector<std::string>> kTypeSets = {{}, {"t"}, {"t", kNulB, kNulA}, {kNulA}};

EdgeAssertion edge(std::string source, std::string target, std::string type,
                   std::string_view from = kJan, std::optional<std::string> branch = {}) {
  EdgeAssertion e;
  e.source_id = std::move(source);
  e.target_id = std::move(target);
  e.edge_type = std::move(type);
  e.valid_from = std::string(from);
  e.branch = std::move(branch);
  return e;
}

TraversalBuilder walk(std::string start, uint64_t depth) {
  TraversalBuilder request;
  request.start_node = std::move(start);
  request.max_depth = depth;
  return request;
}

// Everything of a subgraph that a caller can observe, as text.
std::vector<std::string> dump(const Subgraph& sg) {
  std::vector<std::string> out;
  for (const auto& [id, node] : sg.nodes()) {
    out.push_back("node " + id + " " + node.title + " " + node.valid_from + " " + node.valid_to);
    for (const InternedEdge& e : sg.out_edges(id)) {
      const EdgeRef ref = sg.resolve_edge(e);
      out.push_back("  out " + ref.node + " " + ref.edge_type + " " + ref.valid_from + " " +
                    ref.valid_to + " " + std::to_string(ref.weight));
    }
    for (const InternedEdge& e : sg.in_edges(id))
      out.push_back("  in " + sg.resolve_edge(e).node);
  }
  for (size_t i = 0; i < sg.string_count(); ++i)
    out.push_back("string " + sg.string_at(static_cast<uint32_t>(i)));
  out.push_back("bytes " + std::to_string(sg.estimated_bytes()));
  return out;
}

// Every row a statement gives, as text, NULL as "-".
std::vector<std::string> rows_of(sql::Statement& stmt) {
  std::vector<std::string> rows;
  while (expect_ok(stmt.step())) {
    std::string row;
    for (int i = 0; i < stmt.column_count(); ++i)
      row.append(stmt.column_is_null(i) ? "-" : stmt.column_string(i)).append(" / ");
    rows.push_back(std::move(row));
  }
  return rows;
}

// The edge read at a recorded instant over the fold of every link entity of the log: the
// reference the read in place answers as.
std::vector<std::string> whole_fold_edges(const sql::Connection& conn, const Lineage& lineage,
                                          std::string_view branch, std::string_view valid,
                                          std::string_view recorded,
                                          std::optional<int64_t> seq_bound) {
  const temporal::ReadPlanShape shape{lineage.kind, lineage.ancestors.size(), true, false};
  const temporal::ReadPlanNumbers numbers = temporal::read_plan_numbers(shape);
  const LineageRelation relation = lineage_relation_sql(LineageSqlRequest{
      .kind = lineage.kind,
      .ancestry = lineage.ancestors,
      .recorded_param = numbers.recorded,
      .seq_bound_param = numbers.seq_bound,
      .reads_all = true,
      .branch_param = index_of(temporal::ReadPlanParam::branch),
      .first_lineage_param = numbers.first_lineage,
  });
  auto stmt = expect_ok(conn.prepare(
      with_prefix(relation) +
      "SELECT l.source_id, l.target_id, l.edge_type, l.valid_from, l.valid_to, l.branch_id FROM " +
      relation.relation + " l WHERE l.valid_from <= ?1 AND ?1 < l.valid_to" + relation.predicate));
  Status bound = stmt.bind_text(index_of(temporal::ReadPlanParam::valid), valid);
  if (bound && numbers.branch) bound = stmt.bind_text(*numbers.branch, branch);
  if (bound) bound = stmt.bind_text(*numbers.recorded, recorded);
  if (bound) {
    bound = seq_bound ? stmt.bind_int64(*numbers.seq_bound, *seq_bound)
                      : stmt.bind_null(*numbers.seq_bound);
  }
  if (bound && lineage.kind == LineageKind::Branch) {
    bound = bind_lineage(stmt, lineage.ancestors, numbers.first_lineage);
  }
  EXPECT_TRUE(bound.has_value());
  std::vector<std::string> rows = rows_of(stmt);
  std::sort(rows.begin(), rows.end());
  return rows;
}

std::string edge_text(const EdgeBelief& e) {
  return e.source + " / " + e.target + " / " + e.edge_type + " / " + e.valid_from + " / " +
         e.valid_to + " / " + e.branch + " / ";
}

class WalkEquivalence : public ::testing::TestWithParam<uint32_t> {
 protected:
  void SetUp() override {
    path_ = dir_.file("kb.db");
    clock_ = std::make_shared<FakeClock>(at("2030-01-01T00:00:00.000000Z"));
    db_ = expect_ok(Database::open_with_clock(path_, clock_, no_cadence()));
    raw_.emplace(testing::open_ledger(path_));
    for (const std::string& id : kNodes)
      write_concept(id, false);
  }
  void TearDown() override {
    raw_.reset();
    EXPECT_TRUE(Database::close(std::move(db_)).has_value());
  }

  std::string last_stamp() const { return format_timestamp(testing::plus(at(clock_->peek()), -1)); }

  // The store refuses ids holding a bar, which older files and rows written with plain SQL
  // may hold: these rows go in with plain SQL (the schema's triggers log them), stamped by
  // the store's own clock.
  void write_concept(const std::string& id, bool retired) {
    auto stmt = expect_ok(raw_->prepare(
        "INSERT INTO concepts (id, title, valid_from, recorded_at, retired) VALUES (?1, ?2, ?3, "
        "?4, ?5) ON CONFLICT (id) DO UPDATE SET retired = excluded.retired, recorded_at = "
        "excluded.recorded_at"));
    ASSERT_OK(stmt.bind_text(1, id));
    ASSERT_OK(stmt.bind_text(2, "T" + id));
    ASSERT_OK(stmt.bind_text(3, kJan));
    ASSERT_OK(stmt.bind_text(4, clock_->now()));
    ASSERT_OK(stmt.bind_int64(5, retired ? 1 : 0));
    ASSERT_OK(stmt.run());
  }
  // One version of a link; false when the schema refuses it (a second open interval).
  bool write_link(const std::string& source, const std::string& target, std::string_view type,
                  std::string_view from, std::string_view to, double weight,
                  std::string_view branch) {
    auto stmt = expect_ok(raw_->prepare(
        "INSERT INTO links (source_id, target_id, edge_type, valid_from, recorded_at, valid_to, "
        "weight, branch_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)"));
    EXPECT_TRUE(stmt.bind_text(1, source).has_value());
    EXPECT_TRUE(stmt.bind_text(2, target).has_value());
    EXPECT_TRUE(stmt.bind_text(3, type).has_value());
    EXPECT_TRUE(stmt.bind_text(4, from).has_value());
    EXPECT_TRUE(stmt.bind_text(5, clock_->now()).has_value());
    EXPECT_TRUE(stmt.bind_text(6, to).has_value());
    EXPECT_TRUE(stmt.bind_double(7, weight).has_value());
    EXPECT_TRUE(stmt.bind_text(8, branch).has_value());
    return stmt.run().has_value();
  }

  // Random edges on `branch`: every pair may get a "t" edge and, less often, a "u" edge
  // (parallel edges of two types), self-loops included, some from March; the weights
  // differ so that versions of one key tell apart.
  void add_edges(std::mt19937& random, std::string_view branch, int count) {
    std::uniform_int_distribution<size_t> node(0, kNodes.size() - 1);
    std::uniform_int_distribution<int> weight(0, 4);
    for (int i = 0; i < count; ++i) {
      (void)write_link(kNodes[node(random)], kNodes[node(random)], i % 4 == 0 ? "u" : "t",
                       i % 5 == 0 ? kMar : kJan, kOpen, 0.25 * weight(random), branch);
    }
  }
  // Hubs of another type: "a" and "b|" hold "h" links to nodes the walks over "t" do not
  // otherwise reach from them first (they must pass them by), and a few links carry one of
  // two types equal up to a NUL, which the log's type index keys alike. Few rows: every
  // logged row deepens the cut of the deepest walks, whose rows these tests count.
  void add_hubs(std::mt19937& random, std::string_view branch) {
    for (size_t i : {2, 4, 7, 8})
      (void)write_link(kNodes[0], kNodes[i], "h", kJan, i == 4 ? kMay : kOpen, 1.0, branch);
    for (size_t i : {1, 5, 6})
      (void)write_link(kNodes[3], kNodes[i], "h", kJan, kOpen, 1.0, branch);
    std::uniform_int_distribution<size_t> node(0, kNodes.size() - 1);
    for (int i = 0; i < 4; ++i) {
      (void)write_link(kNodes[node(random)], kNodes[node(random)], i % 2 == 0 ? kNulA : kNulB, kJan,
                       i % 3 == 0 ? kMay : kOpen, 0.5, branch);
    }
  }
  // Closes a few links of `branch` at May (a second version of an open link; on a branch,
  // the cut of an inherited one), and re-weighs a few (a third).
  void retire_some(std::mt19937& random, std::string_view branch) {
    std::uniform_int_distribution<size_t> node(0, kNodes.size() - 1);
    for (int i = 0; i < 16; ++i) {
      (void)write_link(kNodes[node(random)], kNodes[node(random)], "t", i % 2 == 0 ? kJan : kMar,
                       i % 3 == 0 ? kOpen : kMay, 0.5, branch);
    }
  }

  // Every start, depth, valid instant and recorded instant on `branch`: the node-once
  // walk against the recursive one.
  void expect_equivalent(const std::optional<std::string>& branch,
                         const std::vector<std::optional<std::string>>& recorded) {
    for (const std::string& start :
         {kNodes[0], kNodes[1], kNodes[3], kNodes[5], std::string("z")}) {
      for (uint64_t depth : {uint64_t{0}, uint64_t{1}, uint64_t{2}, uint64_t{3}, kU64Max}) {
        for (const std::optional<std::string>& instant : recorded) {
          for (std::string_view valid : {kMar, kJul}) {
            for (const std::vector<std::string>& types : kTypeSets) {
              // Typed walks out of the hubs, three steps, at one valid
              // instant: enough to pass a hub's other links at every frontier kind.
              const bool hub = start == kNodes[0] || start == kNodes[3];
              if (!types.empty() && (!hub || depth != 3 || valid != kJul ||
                                     (types.size() == 1 && types[0] == kNulA))) {
                continue;
              }
              TraversalBuilder once = walk(start, depth);
              once.edge_types = types;
              once.branch = branch;
              once.as_of_recorded = instant;
              once.as_of_valid = std::string(valid);
              once.attribute_mode = AttributeMode::AtTime;
              once.min_weight = 0.0;
              TraversalBuilder rows = once;
              rows.limit = kU64Max;
              const std::string what = "start " + start + " depth " + std::to_string(depth) +
                                       " branch " + branch.value_or("-") + " recorded " +
                                       instant.value_or("-") + " valid " + std::string(valid) +
                                       " types " + std::to_string(types.size());

              const TraversalIds a = expect_ok(db_->traverse_ids(once, kJul));
              const TraversalIds b = expect_ok(db_->traverse_ids(rows, kJul));
              EXPECT_EQ(a.ids, b.ids) << what;
              EXPECT_EQ(a.outcome, WalkOutcome::Complete) << what;
              // At depth 2^64 - 1 a reachable cycle gives the walk 2^64 rows, one past any
              // ceiling (the deep-walk cases of traversals_test.cc count those).
              if (depth != kU64Max) {
                EXPECT_EQ(b.outcome, WalkOutcome::Complete) << what;
              }
              EXPECT_EQ(expect_ok(db_->traverse(once, kJul)), expect_ok(db_->traverse(rows, kJul)))
                  << what;

              const Subgraph ga = expect_ok(db_->load_subgraph(once, kJul, kU64Max));
              const Subgraph gb = expect_ok(db_->load_subgraph(rows, kJul, kU64Max));
              EXPECT_EQ(dump(ga), dump(gb)) << what;
              // One byte short fails alike, with the same figure.
              const uint64_t bytes = gb.estimated_bytes();
              if (bytes == 0) continue;
              auto fa = db_->load_subgraph(once, kJul, bytes - 1);
              auto fb = db_->load_subgraph(rows, kJul, bytes - 1);
              ASSERT_FALSE(fa.has_value()) << what;
              ASSERT_FALSE(fb.has_value()) << what;
              EXPECT_EQ(fa.error().message(), fb.error().message()) << what;
            }
          }
        }
      }
    }
  }

  // The walk statements in place against the whole log's fold, and the handle's edge
  // reads against the whole fold's read, at each instant on `branch`.
  void expect_same_reads(const std::optional<std::string>& branch,
                         const std::vector<std::string>& instants) {
    const std::string name = branch.value_or("main");
    const Lineage lineage = expect_ok(resolve_lineage(*raw_, name));
    for (size_t n = 0; n < instants.size(); ++n) {
      const std::string& recorded = instants[n];
      const std::optional<int64_t> seq_bound = expect_ok(temporal::seq_bound_at(*raw_, recorded));
      // Links closed at May show at March only; each instant reads at one of the two.
      for (std::string_view valid : {n % 2 == 0 ? kMar : kJul}) {
        const std::string at_what = name + " recorded " + recorded + " valid " + std::string(valid);
        for (const std::string& start : {kNodes[0], kNodes[1], kNodes[6]}) {
          // The whole walk's edges per depth and filter, under a ceiling no walk reaches.
          std::map<std::pair<uint64_t, size_t>, std::vector<std::string>> whole_walk_edges;
          struct Case {
            uint64_t depth, limit;
            size_t typed;  // kTypeSets' index
          };
          // Past a cut of the depth bound (depth 2^64 - 1) a ceiling that stops the walk
          // must be told from one it stops short of.
          for (const Case& c : {Case{1, kU64Max, 0}, Case{1, 3, 1}, Case{3, kU64Max, 0},
                                Case{3, kU64Max, 1}, Case{2, kU64Max, 2}, Case{3, kU64Max, 3},
                                Case{3, 0, 0}, Case{3, 3, 0}, Case{3, 7, 1}, Case{kU64Max, 1, 0},
                                Case{kU64Max, 7, 1}, Case{kU64Max, 100'000, 0}}) {
            const auto [depth, limit, typed] = c;
            // Walking to the cut costs a row per node and depth: once per branch.
            if (limit == 100'000 && (n != 0 || start != kNodes[6])) continue;
            WalkValues values{
                .start_node = start,
                .max_depth = expect_ok(walk_depth_cap(*raw_, depth)),
                .valid = valid,
                .min_weight = typed == 1 ? 0.5 : 0.0,
                .branch = name,
                .recorded = recorded,
                .seq_bound = seq_bound,
                .edge_types = kTypeSets[typed],
                .limit = limit,
                .ancestry = lineage.ancestors,
                .depth_asked = depth,
            };
            const WalkShape shape = walk_shape(lineage.kind, values);
            const std::string what = at_what + " start " + start + " depth " +
                                     std::to_string(depth) + " limit " + std::to_string(limit) +
                                     " types " + std::to_string(typed);
            std::vector<std::string> ids[2];
            std::vector<std::string> edges[2];
            for (LogFold fold : {LogFold::reached, LogFold::whole}) {
              const int f = fold == LogFold::reached ? 0 : 1;
              auto stmt = expect_ok(raw_->cached(traverse_ids_sql(shape, fold)));
              ASSERT_OK(bind_walk(*stmt, lineage.kind, values));
              ASSERT_OK(bind_depth_asked(*stmt, lineage.kind, values));
              ids[f] = rows_of(*stmt);
              auto projection = expect_ok(raw_->cached(subgraph_edges_sql(shape, fold)));
              ASSERT_OK(bind_walk(*projection, lineage.kind, values));
              edges[f] = rows_of(*projection);
              // Rows of one key that differ in valid_from come in no fixed order.
              std::sort(edges[f].begin(), edges[f].end());
            }
            ASSERT_FALSE(ids[1].empty()) << what;
            if (limit == kU64Max) whole_walk_edges[{depth, typed}] = edges[1];
            // "rows / verdict / ": the walk's row count and the ceiling's verdict.
            auto head = [](const std::string& row) {
              return row.substr(0, row.find(" / ", row.find(" / ") + 3));
            };
            const std::string verdict = head(ids[1].front());
            EXPECT_EQ(head(ids[0].front()), verdict) << what;
            if (!verdict.ends_with(" / 1")) {
              EXPECT_EQ(ids[0], ids[1]) << what;
              EXPECT_EQ(edges[0], edges[1]) << what;
              continue;
            }
            // A ceiling that stops the walk keeps the rows the engine produced first,
            // and the two folds hand a node's edges on in different orders where ids
            // hold bars (entity order, key order): the ids are the walk's, and the
            // edges are the whole walk's.
            TraversalBuilder once = walk(start, depth);
            once.branch = branch;
            once.as_of_recorded = recorded;
            once.as_of_valid = std::string(valid);
            once.min_weight = values.min_weight;
            once.edge_types = kTypeSets[typed];
            std::vector<std::string> reached;
            for (const std::string& id : expect_ok(db_->traverse_ids(once, kJul)).ids)
              reached.push_back(verdict + " / " + id + " / ");
            for (const std::string& row : ids[0]) {
              if (row.ends_with(" / - / ")) continue;  // a ceiling of 0 keeps no row
              EXPECT_NE(std::find(reached.begin(), reached.end(), row), reached.end())
                  << what << ": " << row;
            }
            const auto whole = whole_walk_edges.find({depth, typed});
            if (whole == whole_walk_edges.end()) continue;
            EXPECT_TRUE(std::includes(whole->second.begin(), whole->second.end(), edges[0].begin(),
                                      edges[0].end()))
                << what;
          }
        }

        const std::vector<std::string> whole =
            whole_fold_edges(*raw_, lineage, name, valid, recorded, seq_bound);
        auto texts = [](const EdgeRead& read) {
          std::vector<std::string> out;
          for (const EdgeBelief& e : read.rows)
            out.push_back(edge_text(e));
          std::sort(out.begin(), out.end());
          return out;
        };
        const ReadPlan plan{
            .branch = branch, .valid = std::string(valid), .recorded = recorded, .limit = {}};
        // The whole read takes each link unchanged since the instant from its current
        // row, per edge key; the fold keeps one row per log entity and branch, and two
        // keys whose texts join to one entity (ids holding bars, which writes refuse now
        // and older files may hold) leave it the newest version of either. The two
        // differ only at keys whose entity another key shares.
        const std::vector<std::string> read = texts(expect_ok(db_->edges(plan)));
        std::vector<std::string> differ;
        std::set_symmetric_difference(read.begin(), read.end(), whole.begin(), whole.end(),
                                      std::back_inserter(differ));
        for (const std::string& row : differ) {
          size_t at = 0;  // "source / target / type / valid_from / " as an entity id
          for (int field = 0; field < 4; ++field)
            at = row.find(" / ", at) + 3;
          std::string entity = row.substr(0, at - 3);
          for (size_t bar = entity.find(" / "); bar != std::string::npos;
               bar = entity.find(" / ", bar))
            entity.replace(bar, 3, "|");
          auto keys = expect_ok(raw_->prepare(
              "SELECT COUNT(DISTINCT source_id || char(0) || target_id || char(0) || edge_type) "
              "FROM links WHERE source_id || '|' || target_id || '|' || edge_type || '|' || "
              "valid_from = ?1"));
          ASSERT_OK(keys.bind_text(1, entity));
          ASSERT_TRUE(expect_ok(keys.step()));
          EXPECT_GT(keys.column_int64(0), 1) << at_what << ": " << row;
        }
        for (uint64_t limit : {uint64_t{0}, uint64_t{1}, uint64_t{2}, uint64_t{5},
                               uint64_t(whole.size()), uint64_t(whole.size()) + 1}) {
          ReadPlan limited = plan;
          limited.limit = limit;
          const EdgeRead read = expect_ok(db_->edges(limited));
          const std::vector<std::string> part = texts(read);
          EXPECT_EQ(part.size(), std::min<uint64_t>(limit, whole.size())) << at_what << limit;
          EXPECT_EQ(read.truncated, limit < whole.size()) << at_what << limit;
          // A part of the whole read, each row once.
          EXPECT_TRUE(std::includes(whole.begin(), whole.end(), part.begin(), part.end()))
              << at_what << limit;
          EXPECT_EQ(std::adjacent_find(part.begin(), part.end()), part.end()) << at_what << limit;
        }
      }
    }
  }

  TempDir dir_;
  std::string path_;
  std::shared_ptr<FakeClock> clock_;
  std::unique_ptr<Database> db_;
  std::optional<sql::Connection> raw_;
};

TEST_P(WalkEquivalence, NodeOnceWalksAnswerAsTheRecursiveWalk) {
  std::mt19937 random(GetParam());
  add_edges(random, "main", 20);
  const std::string first = last_stamp();
  retire_some(random, "main");
  add_edges(random, "main", 6);
  write_concept(kNodes[2], true);
  const std::string unforked = last_stamp();
  // A store with one branch reads the Unforked relation.
  expect_equivalent(std::nullopt, {std::nullopt, first, unforked});

  // Hubs of another type, on the trunk before the fork: the branch inherits them.
  add_hubs(random, "main");
  expect_ok(db_->fork("x"));
  add_edges(random, "x", 10);    // the branch's own links
  retire_some(random, "x");      // and cuts of inherited ones
  add_edges(random, "main", 8);  // the trunk after the fork
  retire_some(random, "main");
  const std::string forked = last_stamp();
  write_concept(kNodes[4], true);
  for (const std::optional<std::string>& branch : {std::optional<std::string>{}, {"x"}}) {
    expect_equivalent(branch, {std::nullopt, first, unforked, forked});
  }
}

// At recorded instants between versions of links (closed, reopened, re-weighed, cut on a
// branch), the walk statements that read the reached nodes' log ranges in place give
// the rows of the same statements over the fold of the whole log: the walk under every
// ceiling (its row count, verdict and ids, truncated walks and walks cut at a depth
// bound included) and the subgraph projection; and edge reads at those instants give
// the whole fold's rows, under a ceiling a part of them of the right size.
TEST_P(WalkEquivalence, ReadsInPlaceAnswerAsTheWholeLogsFold) {
  std::mt19937 random(GetParam());
  add_edges(random, "main", 20);
  add_hubs(random, "main");
  const std::string first = last_stamp();
  retire_some(random, "main");
  add_edges(random, "main", 6);
  const std::string unforked = last_stamp();
  std::vector<std::pair<std::optional<std::string>, std::vector<std::string>>> reads = {
      {std::nullopt, {first, unforked}}};
  auto check = [&] {
    for (const auto& [branch, instants] : reads)
      expect_same_reads(branch, instants);
  };
  check();

  expect_ok(db_->fork("x"));
  add_edges(random, "x", 10);
  add_hubs(random, "x");
  retire_some(random, "x");
  add_edges(random, "main", 8);
  retire_some(random, "main");  // closes some and reopens others
  const std::string forked = last_stamp();
  expect_ok(db_->fork("y", "x"));
  retire_some(random, "x");  // after y's cut: y sees x as it stood before
  add_edges(random, "y", 6);
  retire_some(random, "y");
  const std::string nested = last_stamp();
  reads = {{std::nullopt, {first, forked, nested}},
           {"x", {unforked, forked, nested}},
           {"y", {forked, nested}}};
  check();
}

#if defined(__SANITIZE_ADDRESS__)
// The sanitizers make each walk many times slower, and the walks under a ceiling at a
// recorded instant, which run a cycle round up to the depth cut, most of all: two seeds
// still run every statement shape, the Release tree runs all four.
INSTANTIATE_TEST_SUITE_P(Seeds, WalkEquivalence, ::testing::Values(1u, 2u));
#else
INSTANTIATE_TEST_SUITE_P(Seeds, WalkEquivalence, ::testing::Values(1u, 2u, 3u, 4u));
#endif

// Fixed answers: a wrong frontier can agree with itself, not with these.
class FrontierCases : public WalkEquivalence {};

TEST_F(FrontierCases, CyclesDiamondsBoundsAndBars) {
  // a -> a|b -> c -> a (a cycle back to the start); a -> b| -> c (a diamond: c at depth
  // 2 twice); c -> e -> b| (b| at depth 1 and 4); e -> f; "a|b" -> d|x|y, a self-loop on f.
  for (auto [s, t] : {std::pair{"a", "a|b"},
                      {"a|b", "c"},
                      {"c", "a"},
                      {"a", "b|"},
                      {"b|", "c"},
                      {"c", "e"},
                      {"e", "b|"},
                      {"e", "f"},
                      {"f", "f"},
                      {"a|b", "d|x|y"}}) {
    ASSERT_TRUE(write_link(s, t, "t", kJan, kOpen, 1.0, "main"));
  }
  // j -> k; k -> g of type "t|u", then k -> "g|t" of type "u": two links, one log entity,
  // whose newest version at an instant is the one the log's fold keeps.
  for (const char* id : {"j", "k", "g", "g|t"})
    write_concept(id, false);
  ASSERT_TRUE(write_link("j", "k", "t", kJan, kOpen, 1.0, "main"));
  ASSERT_TRUE(write_link("k", "g", "t|u", kJan, kOpen, 1.0, "main"));
  const std::string before = last_stamp();
  ASSERT_TRUE(write_link("a|b", "c", "t", kJan, kMar, 1.0, "main"));
  ASSERT_TRUE(write_link("k", "g|t", "u", kJan, kOpen, 1.0, "main"));
  const std::string after = last_stamp();

  struct Case {
    const char* name;
    std::string start;
    uint64_t depth;
    std::optional<std::string> recorded;
    std::string_view valid;
    std::vector<std::string> ids;
  };
  const Case cases[] = {
      {"depth 0", "a", 0, {}, kJan, {"a"}},
      {"the cut at depth 1", "a", 1, {}, kJan, {"a", "a|b", "b|"}},
      {"the diamond meets at c", "a", 2, {}, kJan, {"a", "a|b", "b|", "c", "d|x|y"}},
      {"exactly at the frontier", "a", 3, {}, kJan, {"a", "a|b", "b|", "c", "d|x|y", "e"}},
      {"past the furthest depth",
       "a",
       kU64Max,
       {},
       kJan,
       {"a", "a|b", "b|", "c", "d|x|y", "e", "f"}},
      {"a's range holds a|b's links, which are not a's", "a", 1, before, kJul, {"a", "a|b", "b|"}},
      {"a|b's links before the retirement", "a|b", 1, before, kJul, {"a|b", "c", "d|x|y"}},
      {"a|b's links after it", "a|b", 1, after, kJul, {"a|b", "d|x|y"}},
      {"after it, at a valid instant it still holds", "a|b", 1, after, kJan, {"a|b", "c", "d|x|y"}},
      {"b's range holds b|'s links", "b", 3, before, kJul, {"b"}},
      {"b| reaches round the cycle", "b|", 2, before, kJul, {"a", "b|", "c", "e"}},
      {"one entity of two types: the first", "j", 2, before, kJul, {"g", "j", "k"}},
      {"one entity of two types: the newer hides it", "j", 2, after, kJul, {"g|t", "j", "k"}},
  };
  for (const Case& c : cases) {
    TraversalBuilder request = walk(c.start, c.depth);
    request.as_of_recorded = c.recorded;
    request.as_of_valid = std::string(c.valid);
    EXPECT_EQ(expect_ok(db_->traverse_ids(request, kJul)).ids, c.ids) << c.name;
    // The recursive walk agrees.
    request.limit = kU64Max;
    EXPECT_EQ(expect_ok(db_->traverse_ids(request, kJul)).ids, c.ids) << c.name;
  }
}

// A load over its budget stops at the edge that passes it: its figure passes the budget
// by at most one edge's charge.
TEST_F(FrontierCases, AnOversizedLoadStopsNearItsBudget) {
  for (int i = 0; i < 40; ++i)
    write_concept("n" + std::to_string(i), false);
  std::vector<EdgeAssertion> edges;
  for (int i = 0; i < 40; ++i) {
    for (int j = 0; j < 40; ++j)
      if (i != j) edges.push_back(edge("n" + std::to_string(i), "n" + std::to_string(j), "t"));
  }
  expect_ok(db_->write_bulk_atomic(std::move(edges)));
  const TraversalBuilder request = walk("n0", kU64Max);
  const uint64_t whole = expect_ok(db_->load_subgraph(request, kJul, kU64Max)).estimated_bytes();
  for (uint64_t budget : {uint64_t{0}, uint64_t{1000}, whole / 3}) {
    auto refused = db_->load_subgraph(request, kJul, budget);
    ASSERT_FALSE(refused.has_value());
    const auto* too_large = refused.error().as<errors::SubgraphTooLarge>();
    ASSERT_NE(too_large, nullptr) << refused.error().message();
    EXPECT_GT(too_large->n, budget);
    // An edge charges 48 and at most five new strings of under 40 bytes each.
    EXPECT_LE(too_large->n, budget + 48 + 5 * (2 * 40 + 28)) << budget;
  }
}

// A frontier batch far wider than the small fixtures: 34 hubs at depth 1 with 1,000 leaves
// each (34,000 rows from one batch, more than the loader keeps in one block), parallel
// edges of a second type, a hub reached at depths 1 and 3, another at 1 and 2, a leaf
// leading back to the start. The node-once load answers as the projection, whole and
// one byte short.
TEST_F(FrontierCases, AWideBatchLoadsAsTheProjection) {
  auto hub = [](int i) { return "h" + std::to_string(100 + i); };
  auto leaf = [](int i) { return "l" + std::to_string(1000 + i); };
  write_concept("s", false);
  std::vector<EdgeAssertion> edges;
  for (int h = 0; h < 34; ++h) {
    write_concept(hub(h), false);
    edges.push_back(edge("s", hub(h), "t"));
    for (int l = 0; l < 1000; ++l) {
      edges.push_back(edge(hub(h), leaf(l), "t"));
      if (h % 2 == 0 && l < 20) edges.push_back(edge(hub(h), leaf(l), "u"));
    }
  }
  for (int l = 0; l < 1000; ++l)
    write_concept(leaf(l), false);
  edges.push_back(edge(leaf(0), "s", "t"));
  edges.push_back(edge(leaf(1), hub(5), "t"));
  edges.push_back(edge(hub(7), hub(8), "t"));
  expect_ok(db_->write_bulk_atomic(std::move(edges)));
  for (uint64_t depth : {1, 2, 3}) {
    TraversalBuilder once = walk("s", depth);
    once.min_weight = 0.0;
    TraversalBuilder rows = once;
    rows.limit = kU64Max;
    const Subgraph ga = expect_ok(db_->load_subgraph(once, kJul, kU64Max));
    const Subgraph gb = expect_ok(db_->load_subgraph(rows, kJul, kU64Max));
    EXPECT_EQ(dump(ga), dump(gb)) << depth;
    EXPECT_GT(ga.edge_count(), 34'000u) << depth;
    const uint64_t bytes = gb.estimated_bytes();
    auto fa = db_->load_subgraph(once, kJul, bytes - 1);
    auto fb = db_->load_subgraph(rows, kJul, bytes - 1);
    ASSERT_FALSE(fa.has_value()) << depth;
    ASSERT_FALSE(fb.has_value()) << depth;
    EXPECT_EQ(fa.error().message(), fb.error().message()) << depth;
  }
}

// Once the store has statistics, the frontier statement seeks each frontier node's edges
// (through the covering index on a store that never forked) and its log range, and
// builds no Bloom filter over a whole table for its own joins.
TEST_F(FrontierCases, TheFrontierStatementSeeksItsEdges) {
  // Enough rows that the statistics favour seeks, as on any store worth walking.
  for (int i = 0; i < 400; ++i) {
    const std::string id = "n" + std::to_string(i);
    write_concept(id, false);
    ASSERT_TRUE(write_link(id, "a", "t", kJan, kOpen, 1.0, "main"));
  }
  expect_ok(db_->fork("x"));
  sql::Connection conn = testing::open_ledger(path_);
  ASSERT_OK(conn.execute("ANALYZE"));
  for (LineageKind kind : {LineageKind::Unforked, LineageKind::Trunk, LineageKind::Branch}) {
    for (bool recorded : {false, true}) {
      for (size_t types : {size_t{0}, size_t{1}}) {
        for (auto [slots, logged] : {std::pair{size_t{1}, LoggedTypes::as_asked},
                                     {kFrontierSlots, LoggedTypes::as_asked},
                                     {size_t{1}, LoggedTypes::keyed},
                                     {size_t{1}, LoggedTypes::keyed_barred}}) {
          // An untyped walk reads by key at an instant alone, one node at a time.
          if (logged != LoggedTypes::as_asked && !(recorded && types == 1)) continue;
          const WalkShape shape{.kind = kind,
                                .ancestry = kind == LineageKind::Branch ? size_t{2} : 0,
                                .recorded = recorded,
                                .edge_types = types,
                                .limited = false,
                                .logged_types = logged};
          auto stmt =
              expect_ok(conn.prepare("EXPLAIN QUERY PLAN " + frontier_edges_sql(shape, slots)));
          const std::string what = std::to_string(static_cast<int>(kind)) +
                                   (recorded ? " recorded " : " now ") + std::to_string(slots) +
                                   " types " + std::to_string(types) + " logged " +
                                   std::to_string(index_of(logged));
          bool seeks_log = false;
          bool seeks_sources = false;
          bool flags_sources_once = false;
          while (expect_ok(stmt.step())) {
            const std::string detail = stmt.column_string(3);
            // The frontier's own joins: the relation (l), the log range (t), the keys (lc).
            for (const char* alias :
                 {"BLOOM FILTER ON l ", "BLOOM FILTER ON t ", "BLOOM FILTER ON lc "}) {
              EXPECT_FALSE(detail.starts_with(alias)) << what << ": " << detail;
            }
            EXPECT_FALSE(detail.starts_with("SCAN t") || detail.starts_with("SCAN lc") ||
                         detail.starts_with("SCAN transaction_log") ||
                         detail.starts_with("SCAN links_current"))
                << what << ": " << detail;
            if (kind == LineageKind::Unforked && !recorded && detail.starts_with("SEARCH l ")) {
              // A typed walk seeks its type's links of a node, never its other links.
              EXPECT_NE(detail.find(types > 0 ? "COVERING INDEX " + std::string(kTypedWalkIndex) +
                                                    " (source_id=? AND edge_type=?"
                                              : std::string("COVERING INDEX ")),
                        std::string::npos)
                  << what << ": " << detail;
            }
            if (kind == LineageKind::Branch && !recorded && types > 0 &&
                detail.starts_with("SEARCH lc USING ") &&
                detail.find("(source_id=?") != detail.npos) {
              EXPECT_NE(detail.find(std::string(kTypedWalkIndex) + " (source_id=? AND edge_type=?"),
                        std::string::npos)
                  << what << ": " << detail;
            }
            // Nor does a typed walk ask of all of a node's links whether a nearer branch
            // holds one.
            if (kind == LineageKind::Branch && !recorded && types > 0) {
              EXPECT_FALSE(detail.ends_with("(source_id=?)")) << what << ": " << detail;
            }
            // A branch at its head reads the frontier's own rows, and settles each by seeks
            // of the key's rows on other branches, never a scan of a branch's rows.
            if (kind == LineageKind::Branch && !recorded) {
              EXPECT_FALSE(detail.starts_with("SCAN x") ||
                           detail.starts_with("BLOOM FILTER ON x") ||
                           detail.starts_with("BLOOM FILTER ON newest") ||
                           detail.starts_with("MATERIALIZE visible") ||
                           detail.starts_with("MATERIALIZE sources") ||
                           detail.starts_with("USE TEMP B-TREE"))
                  << what << ": " << detail;
              seeks_sources = seeks_sources || detail.starts_with("SEARCH lc USING ");
              // Each node's flag (whether a nearer branch holds a row of it) is computed
              // once, as the node is produced, not again for every row it leads to.
              flags_sources_once = flags_sources_once || detail == "CO-ROUTINE sources";
            }
            // A typed walk lists a node's log entities of its types alone.
            seeks_log = seeks_log ||
                        (types == 0 && detail.starts_with("SEARCH t USING ") &&
                         detail.find("INDEX idx_txlog_fold_partition (table_name=? AND "
                                     "entity_id>? AND entity_id<?)") != detail.npos) ||
                        (types > 0 && detail.starts_with("SEARCH t USING ") &&
                         detail.find("INDEX " + std::string(kLinkTypeLogIndex) +
                                     " (<expr>=? AND entity_id>? AND entity_id<?)") != detail.npos);
            // One node's typed read at an instant reads the log's rows through its type
            // index alone: the entity's newest version is sought there too, and no log row
            // is fetched by its seq_id.
            // (The ids of extra bars are read untyped beside the first key.)
            if (recorded && types > 0 && slots == 1 && logged != LoggedTypes::keyed_barred) {
              EXPECT_FALSE(detail.find("idx_txlog_fold_partition") != detail.npos ||
                           detail.find("INTEGER PRIMARY KEY") != detail.npos)
                  << what << ": " << detail;
            }
            if (types > 0 && logged != LoggedTypes::keyed_barred) {
              EXPECT_EQ(detail.find("SEARCH t USING COVERING INDEX idx_txlog_fold_partition"),
                        std::string::npos)
                  << what << ": " << detail;
            }
          }
          if (recorded) {
            EXPECT_TRUE(seeks_log) << what;
          }
          if (kind == LineageKind::Branch && !recorded) {
            EXPECT_TRUE(seeks_sources) << what;
            EXPECT_TRUE(flags_sources_once) << what;
          }
          if (recorded && slots == 1) {
            // The walk's one-node batch reads in place: a temporary b-tree costs each
            // execution a page cache of its own, more than a small walk's batch. A branch
            // looks its lineage's entries up by their values; a type is never a list.
            auto program = expect_ok(conn.prepare("EXPLAIN " + frontier_edges_sql(shape, slots)));
            int temporary = 0;
            while (expect_ok(program.step())) {
              temporary += program.column_string(1) == "OpenEphemeral" ? 1 : 0;
            }
            EXPECT_EQ(temporary, 0) << what;
          }
        }
      }
    }
  }
  // The recursive walk of a branch at its head (a ceiling) and its subgraph projection
  // seek the walked nodes' rows step by step too.
  const WalkShape limited{.kind = LineageKind::Branch,
                          .ancestry = 2,
                          .recorded = false,
                          .edge_types = 0,
                          .limited = true};
  for (const std::string& text : {traverse_ids_sql(limited), subgraph_edges_sql(limited)}) {
    auto stmt = expect_ok(conn.prepare("EXPLAIN QUERY PLAN " + text));
    bool seeks = false;
    while (expect_ok(stmt.step())) {
      const std::string detail = stmt.column_string(3);
      EXPECT_FALSE(detail.starts_with("SCAN lc") || detail.starts_with("SCAN x") ||
                   detail.starts_with("BLOOM FILTER") || detail.starts_with("MATERIALIZE visible"))
          << detail;
      seeks = seeks || detail.starts_with("SEARCH lc USING ");
    }
    EXPECT_TRUE(seeks);
  }
  // The liveness test now seeks each id's concept in the order bound.
  for (size_t slots : {size_t{1}, kFrontierSlots}) {
    auto stmt = expect_ok(conn.prepare("EXPLAIN QUERY PLAN " + live_concepts_sql(slots)));
    bool seeks = false;
    while (expect_ok(stmt.step())) {
      const std::string detail = stmt.column_string(3);
      EXPECT_FALSE(detail.starts_with("BLOOM FILTER") || detail.starts_with("SCAN c") ||
                   detail.starts_with("USE TEMP B-TREE"))
          << slots << ": " << detail;
      seeks = seeks || detail.starts_with("SEARCH c USING INDEX sqlite_autoindex_concepts_1");
    }
    EXPECT_TRUE(seeks) << slots;
  }
}

// The liveness of reached ids, with and without statistics: a retired concept is walked
// through but not returned, an id without a concept neither.
TEST_F(FrontierCases, ReachedIdsAreTheLiveOnes) {
  write_concept("r", true);
  for (auto [s, t] : {std::pair{"a", "r"}, {"a", "b"}, {"r", "c"}, {"c", "r"}})
    ASSERT_TRUE(write_link(s, t, "t", kJan, kOpen, 1.0, "main"));
  sql::Connection conn = testing::open_ledger(path_);
  for (const char* state : {"", "ANALYZE"}) {
    if (*state != '\0') ASSERT_OK(conn.execute(state));
    struct Case {
      const char* start;
      uint64_t depth;
      std::vector<std::string> ids;
    };
    for (const Case& c : {Case{"a", 1, {"a", "b"}}, Case{"a", 2, {"a", "b", "c"}},
                          Case{"r", 3, {"c"}}, Case{"nobody", 2, {}}}) {
      for (bool limited : {false, true}) {
        TraversalBuilder request = walk(c.start, c.depth);
        if (limited) request.limit = 1000;
        EXPECT_EQ(expect_ok(db_->traverse_ids(request, kJul)).ids, c.ids)
            << state << " " << c.start << " " << c.depth << (limited ? " ceiling" : "");
      }
    }
  }
}

// At a recorded instant the walk statements (the recursive walk under a ceiling, its
// verdict's probes, the subgraph projection) and edge reads under a ceiling read the log
// in place: each walked node seeks its own range of the log's partition index, and
// nothing folds the whole log first. Statistics must not bring the fold back, neither
// those of a store of a fair size nor sampled ones that show the log smaller than a walk.
TEST_F(FrontierCases, RecordedWalksAndCeilingReadsReadTheLogInPlace) {
  for (int i = 0; i < 400; ++i)
    write_concept("n" + std::to_string(i), false);
  for (int i = 0; i < 400; ++i) {
    ASSERT_TRUE(write_link("n" + std::to_string(i), "n" + std::to_string((i + 1) % 400), "t", kJan,
                           kOpen, 1.0, "main"));
  }
  expect_ok(db_->fork("x"));
  ASSERT_TRUE(write_link("n1", "n7", "t", kJan, kOpen, 1.0, "x"));
  for (bool sampled : {false, true}) {
    {
      sql::Connection conn = testing::open_ledger(path_);
      ASSERT_OK(conn.execute("ANALYZE"));
      if (sampled) {
        ASSERT_OK(
            conn.execute("DELETE FROM sqlite_stat1 WHERE tbl = 'transaction_log';"
                         "INSERT INTO sqlite_stat1 VALUES "
                         "('transaction_log', 'idx_txlog_fold_partition', '30 10 2 2 1'), "
                         "('transaction_log', 'idx_txlog_entity', '30 2'), "
                         "('transaction_log', 'idx_txlog_time', '30 2')"));
      }
    }
    sql::Connection conn = testing::open_ledger(path_);
    for (LineageKind kind : {LineageKind::Unforked, LineageKind::Trunk, LineageKind::Branch}) {
      const size_t ancestry = kind == LineageKind::Branch ? 2 : 0;
      const WalkShape walk{
          .kind = kind, .ancestry = ancestry, .recorded = true, .edge_types = 0, .limited = true};
      WalkShape typed = walk;
      typed.edge_types = 2;
      // The walk's three reads of the relation (its step and the verdict's two probes),
      // the projection's two, over every type (the node's range of the partition index)
      // and over two (each read inside the loop over the types, each type its own range
      // of the type index); a read under a ceiling.
      struct Text {
        std::string text;
        int ranges;
        bool typed;
      };
      std::vector<Text> texts = {{traverse_ids_sql(walk), 3, false},
                                 {subgraph_edges_sql(walk), 2, false},
                                 {traverse_ids_sql(typed), 3, true},
                                 {subgraph_edges_sql(typed), 2, true}};
      texts.push_back({temporal::read_plan_sql({kind, ancestry, true, true}), 0, false});
      for (const auto& [text, ranges, by_type] : texts) {
        const std::string what = std::to_string(static_cast<int>(kind)) +
                                 (sampled ? " sampled " : " analyzed ") + text.substr(0, 80);
        auto stmt = expect_ok(conn.prepare("EXPLAIN QUERY PLAN " + text));
        int range_seeks = 0, scans = 0, bounded = 0;
        while (expect_ok(stmt.step())) {
          const std::string detail = stmt.column_string(3);
          for (const char* fold :
               {"MATERIALIZE links_at_tx", "CO-ROUTINE link_entities", "MATERIALIZE link_entities",
                "BLOOM FILTER", "SCAN t", "SCAN transaction_log", "SCAN x", "SCAN newest",
                "SCAN nearer", "SEARCH t USING AUTOMATIC", "SEARCH l USING AUTOMATIC"}) {
            EXPECT_FALSE(detail.starts_with(fold)) << what << ": " << detail;
          }
          // The read under a ceiling hands rows on in the index's order: no sort first.
          if (ranges == 0) {
            EXPECT_FALSE(detail.starts_with("USE TEMP B-TREE")) << what;
          }
          const std::string type_index = "USING INDEX " + std::string(kLinkTypeLogIndex);
          range_seeks += detail == (by_type ? "SEARCH t " + type_index +
                                                  " (<expr>=? AND entity_id>? AND entity_id<?)"
                                            : "SEARCH t USING INDEX idx_txlog_fold_partition "
                                              "(table_name=? AND entity_id>? AND entity_id<?)");
          scans += detail == "SEARCH t USING INDEX idx_txlog_fold_partition (table_name=?)";
          // Under a type the newest version is sought in the type index, which holds the
          // recorded instant.
          bounded += detail == (by_type ? "SEARCH newest " + type_index +
                                              " (<expr>=? AND entity_id=? AND branch_id=? AND "
                                              "seq_id<?)"
                                        : "SEARCH newest USING INDEX idx_txlog_fold_partition "
                                          "(table_name=? AND entity_id=? AND branch_id=? AND "
                                          "seq_id<?)");
        }
        EXPECT_EQ(range_seeks, ranges) << what;
        EXPECT_EQ(scans, ranges == 0 ? 1 : 0) << what;
        EXPECT_EQ(bounded, std::max(ranges, 1)) << what;
      }
    }
  }
}

// A walk over two types costs what its own links cost, whatever links of other types its
// nodes hold: counted in the engine's VM steps, which no plan's text and no clock enter, a
// walk from a node holding a hub of 2,000 links of a third type takes the steps of the
// same walk from a node without one. So do the recursive walk with its verdict and
// the frontier statement the node-once walk runs per type, now (through the typed index)
// and at a recorded instant (through the log's type index), unforked, on the trunk and
// on a branch, with statistics present.
TEST_F(FrontierCases, AHubOfAnotherTypeAddsNoStepToATypedWalk) {
  // s -> s1 (t) -> s2 (u), and its twin h -> h1 (t) -> h2 (u), h also holding the hub.
  for (const char* id : {"s", "s1", "s2", "h", "h1", "h2"})
    write_concept(id, false);
  for (auto [source, target, type] :
       {std::tuple{"s", "s1", "t"}, {"s1", "s2", "u"}, {"h", "h1", "t"}, {"h1", "h2", "u"}}) {
    ASSERT_TRUE(write_link(source, target, type, kJan, kOpen, 1.0, "main"));
  }
  ASSERT_OK(raw_->execute("BEGIN"));
  for (int i = 0; i < 2000; ++i) {
    write_concept("x" + std::to_string(i), false);
    ASSERT_TRUE(write_link("h", "x" + std::to_string(i), "hub", kJan, kOpen, 1.0, "main"));
  }
  ASSERT_OK(raw_->execute("COMMIT"));
  ASSERT_OK(raw_->execute("ANALYZE"));
  const std::vector<std::string> types = {"t", "u"};

  // The steps of every statement a walk of `types` from `start` runs to depth 2.
  auto steps = [&](std::string_view start, std::string_view branch,
                   const std::optional<std::string>& recorded) {
    const Lineage lineage = expect_ok(resolve_lineage(*raw_, branch));
    WalkValues values{
        .start_node = start,
        .max_depth = 2,
        .valid = kMar,
        .min_weight = 0.0,
        .branch = branch,
        .recorded = recorded,
        .seq_bound = recorded ? expect_ok(temporal::seq_bound_at(*raw_, *recorded)) : std::nullopt,
        .edge_types = types,
        .limit = 100,
        .ancestry = lineage.ancestors,
        .depth_asked = 2,
    };
    auto walk = expect_ok(raw_->prepare(traverse_ids_sql(walk_shape(lineage.kind, values))));
    EXPECT_TRUE(bind_walk(walk, lineage.kind, values).has_value());
    EXPECT_TRUE(bind_depth_asked(walk, lineage.kind, values).has_value());
    EXPECT_EQ(rows_of(walk).size(), 3u) << start;
    int64_t total = walk.vm_steps();
    const std::vector<std::string_view> nodes = {start};
    for (size_t i = 0; i < types.size(); ++i) {
      WalkValues one = values;
      one.edge_types = std::span(types).subspan(i, 1);
      one.limit.reset();
      const WalkShape shape = walk_shape(lineage.kind, one);
      const size_t slots = reads_in_place(shape) ? 1 : kFrontierSlots;
      auto frontier = expect_ok(raw_->prepare(frontier_edges_sql(shape, slots)));
      EXPECT_TRUE(bind_frontier(frontier, lineage.kind, one, nodes, slots).has_value());
      EXPECT_EQ(rows_of(frontier).size(), i == 0 ? 1u : 0u) << start;
      total += frontier.vm_steps();
    }
    return total;
  };
  // A seek lands among the index's other entries at one step more or less; reading the
  // hub would cost thousands.
  auto expect_alike = [&](std::string_view branch) {
    for (const std::optional<std::string>& recorded :
         {std::optional<std::string>(), std::optional(last_stamp())}) {
      const int64_t plain = steps("s", branch, recorded);
      EXPECT_LT(std::abs(steps("h", branch, recorded) - plain), plain / 20)
          << branch << (recorded ? " recorded" : " now");
    }
  };
  expect_alike("main");
  expect_ok(db_->fork("x"));
  expect_alike("main");
  expect_alike("x");
}

// Statistics taken on a large log by a sampling ANALYZE can show it smaller than a batch
// of ids. At a recorded instant neither the liveness statements, the frontier statement
// nor the hydration of concepts may then build a Bloom filter over the whole log, or
// loop over the frontier's nodes scanning the fold of their links once per node.
TEST_F(FrontierCases, RecordedStatementsStayOffTheWholeLogUnderSampledStatistics) {
  for (int i = 0; i < 50; ++i)
    write_concept("n" + std::to_string(i), false);
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(write_link("n" + std::to_string(i), "n" + std::to_string((i + 1) % 50), "t", kJan,
                           kOpen, 1.0, "main"));
  }
  {
    sql::Connection conn = testing::open_ledger(path_);
    ASSERT_OK(conn.execute("ANALYZE"));
    ASSERT_OK(
        conn.execute("DELETE FROM sqlite_stat1 WHERE tbl = 'transaction_log';"
                     "INSERT INTO sqlite_stat1 VALUES "
                     "('transaction_log', 'idx_txlog_fold_partition', '3428040 401 2 2 1'), "
                     "('transaction_log', 'idx_txlog_entity', '910602 10'), "
                     "('transaction_log', 'idx_txlog_time', '507104 51')"));
  }
  sql::Connection conn = testing::open_ledger(path_);
  const WalkShape shape{.kind = LineageKind::Unforked,
                        .ancestry = 0,
                        .recorded = true,
                        .edge_types = 0,
                        .limited = false};
  // The walk with a ceiling keeps its recursive statement; its liveness test joins the
  // log back by seq_id.
  WalkShape limited = shape;
  limited.limited = true;
  for (const std::string& text :
       {live_concepts_recorded_sql(512), frontier_edges_sql(shape, kFrontierSlots),
        traverse_ids_sql(limited), temporal::concepts_recorded_sql(temporal::kConceptBatch)}) {
    auto stmt = expect_ok(conn.prepare("EXPLAIN QUERY PLAN " + text));
    while (expect_ok(stmt.step())) {
      const std::string detail = stmt.column_string(3);
      EXPECT_FALSE(detail.starts_with("BLOOM FILTER")) << detail;
      EXPECT_NE(detail, "SCAN f");
    }
  }
}

}  // namespace
}  // namespace korvane::graph
