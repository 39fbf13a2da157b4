// Strongly connected components and the k-core: the worked cases, a graph deep enough
// to overflow a recursive search, and checks against the definitions on random graphs.
#include "graph/components.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "support/graph_fixture.h"

namespace korvane {
namespace {

using testing::make_graph;
using testing::TestEdge;
using Components = std::vector<std::vector<std::string>>;
using Ids = std::vector<std::string>;

// Checks scc and k_core on small worked cases and then against brute-force answers. Results are
// compared as whole vectors, so order is part of the contract: ids ascend within a component,
// components follow their smallest member, and a core lists its ids in ascending order. In the
// random rounds the expected answer is computed from the raw edge list, and only the set of nodes
// is read from the Subgraph, so a mistake in walking its edges cannot hide in both results.
TEST(Scc, WorkedCases) {
  struct Case {
    const char* name;
    std::vector<TestEdge> edges;
    std::vector<std::string> lone;
    Components expected;
  };
  // Sharing a component needs a path in both directions. In the last case c->d leads from one
  // cycle to the other with no way back, so they stay apart.
  const Case cases[] = {
      {"empty subgraph", {}, {}, {}},
      {"a cycle and a tail", {{"a", "b"}, {"b", "a"}, {"b", "c"}}, {}, {{"a", "b"}, {"c"}}},
      {"self-loop is a component of one", {{"a", "a"}}, {"b"}, {{"a"}, {"b"}}},
      {"ordered by smallest member", {{"y", "b"}, {"b", "y"}, {"x", "b"}}, {}, {{"b", "y"}, {"x"}}},
      {"two cycles joined one way",
       {{"d", "e"}, {"e", "d"}, {"a", "c"}, {"c", "a"}, {"c", "d"}},
       {},
       {{"a", "c"}, {"d", "e"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(scc(make_graph(c.edges, c.lone)), c.expected);
  }
}

TEST(Scc, DeepChainAndRingNeedNoCallStack) {
  constexpr int kLength = 200000;
  std::vector<TestEdge> chain;
  for (int i = 0; i + 1 < kLength; ++i) {
    chain.push_back({"v" + std::to_string(i), "v" + std::to_string(i + 1)});
  }
  // The chain has no way back, so each of the 200000 nodes is its own component. The single edge
  // added next closes the ring and must merge them all into one.
  EXPECT_EQ(scc(make_graph(chain)).size(), static_cast<size_t>(kLength));
  chain.push_back({"v" + std::to_string(kLength - 1), "v0"});
  const Components ring = scc(make_graph(chain));
  ASSERT_EQ(ring.size(), 1u);
  EXPECT_EQ(ring[0].size(), static_cast<size_t>(kLength));
  // Sorted means string order, so v10 comes before v2.
  EXPECT_TRUE(std::ranges::is_sorted(ring[0]));
}

// Reachability by repeated relaxation: the plain definition of a component.
Components components_by_definition(const std::vector<TestEdge>& edges, const Ids& nodes) {
  // A pair (a, b) means b can be reached from a. Seeding each node with itself lets a node without
  // a cycle still form a component of one.
  std::set<std::pair<std::string, std::string>> reach;
  for (const auto& n : nodes)
    reach.insert({n, n});
  for (const auto& e : edges)
    reach.insert({e.source, e.target});
  for (bool grew = true; grew;) {
    grew = false;
    // The pass walks a copy because the body inserts into reach; pairs found now are extended in
    // the next pass. From (a, b) and an edge b->c it adds (a, c). The set can only grow up to the
    // number of node pairs, so the outer loop ends.
    for (const auto& [a, b] : std::vector(reach.begin(), reach.end())) {
      for (const auto& e : edges) {
        if (e.source == b && reach.insert({a, e.target}).second) grew = true;
      }
    }
  }
  Components result;
  std::set<std::string> placed;
  for (const auto& n : nodes) {  // in id order, so components come out sorted
    if (placed.contains(n)) continue;
    std::vector<std::string> component;
    for (const auto& m : nodes) {
      // Both directions must hold. The pair (n, n) puts n itself in, and scanning nodes in id
      // order leaves the members sorted.
      if (reach.contains({n, m}) && reach.contains({m, n})) component.push_back(m);
    }
    placed.insert(component.begin(), component.end());
    result.push_back(component);
  }
  return result;
}

TEST(Scc, AgreesWithTheDefinitionOnRandomGraphs) {
  std::mt19937 rng(11);
  for (int round = 0; round < 30; ++round) {
    // Graphs stay small because each pass of the definition tries every known pair against every
    // edge.
    const int n = 1 + static_cast<int>(rng() % 15);
    std::vector<TestEdge> edges;
    for (int i = 0, e = static_cast<int>(rng() % (n * 3)); i < e; ++i) {
      edges.push_back({"n" + std::to_string(rng() % n), "n" + std::to_string(rng() % n)});
    }
    const Subgraph g = make_graph(edges);
    Ids nodes;
    // Nodes come from the graph, not from 0 to n - 1, since a number that no edge drew never
    // became a node.
    for (const auto& [id, data] : g.nodes())
      nodes.push_back(id);
    EXPECT_EQ(scc(g), components_by_definition(edges, nodes)) << "round " << round;
  }
}

TEST(KCore, WorkedCases) {
  const std::vector<TestEdge> triangle{{"a", "b"}, {"b", "c"}, {"c", "a"}};
  struct Case {
    const char* name;
    std::vector<TestEdge> edges;
    std::vector<std::string> lone;
    uint64_t k;
    Ids expected;
  };
  // Degree here is incoming plus outgoing edges, so each corner of the triangle has exactly 2: it
  // survives k = 2 and vanishes at k = 3. The isolated z has degree 0 and stays only for k = 0.
  const Case cases[] = {
      {"k = 0 keeps every node", triangle, {"z"}, 0, {"a", "b", "c", "z"}},
      {"triangle, k = 2", triangle, {"z"}, 2, {"a", "b", "c"}},
      {"triangle, k = 3", triangle, {}, 3, {}},
      {"huge k", triangle, {}, UINT64_MAX, {}},
      {"parallel edges count each", {{"a", "b", 1, "X"}, {"a", "b", 1, "Y"}}, {}, 2, {"a", "b"}},
      {"self-loop counts twice", {{"a", "a"}}, {"b"}, 2, {"a"}},
      {"peeling cascades",  // d drops, then c falls to 1, leaving the a-b pair below 2
       {{"a", "b"}, {"b", "c"}, {"c", "d"}},
       {},
       2,
       {}},
      {"a tail is peeled off a triangle",
       {{"a", "b"}, {"b", "c"}, {"c", "a"}, {"c", "d"}, {"d", "e"}},
       {},
       2,
       {"a", "b", "c"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(k_core(make_graph(c.edges, c.lone), c.k), c.expected);
  }
}

TEST(KCore, AgreesWithRepeatedRemovalOnRandomGraphs) {
  std::mt19937 rng(5);
  for (int round = 0; round < 40; ++round) {
    const int n = 1 + static_cast<int>(rng() % 20);
    std::vector<TestEdge> edges;
    for (int i = 0, e = static_cast<int>(rng() % (n * 4)); i < e; ++i) {
      edges.push_back({"n" + std::to_string(rng() % n), "n" + std::to_string(rng() % n)});
    }
    // Values run from 0 to 5, which covers k = 0, where nothing is dropped, as well as values that
    // empty a sparse graph.
    const uint64_t k = rng() % 6;
    const Subgraph g = make_graph(edges);
    std::set<std::string> alive;
    for (const auto& [id, data] : g.nodes())
      alive.insert(id);
    for (bool dropped = true; dropped;) {
      dropped = false;
      // Iterating over a copy is required, because erasing from alive would invalidate the
      // iterator in use. Removals take effect at once for the ids checked later in the pass; the
      // order does not change the final core.
      for (const auto& id : std::vector(alive.begin(), alive.end())) {
        uint64_t degree = 0;
        for (const auto& e : edges) {
          // The two tests are added, not joined with "or", so a self-loop satisfies both and
          // counts 2. Edges to nodes already dropped no longer count.
          degree += (e.source == id && alive.contains(e.target)) +
                    (e.target == id && alive.contains(e.source));
        }
        // The flag is written only when a node goes, so a later node that stays cannot reset it.
        // One more full pass then checks the neighbours that lost an edge.
        if (degree < k) dropped = alive.erase(id) > 0;
      }
    }
    EXPECT_EQ(k_core(g, k), Ids(alive.begin(), alive.end())) << "round " << round;
  }
}

}  // namespace
}  // namespace korvane
