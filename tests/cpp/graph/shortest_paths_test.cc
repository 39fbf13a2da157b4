// Dijkstra's distances: the worked cases (absent start, unreachable and infinite edges,
// strict relaxation over zero-weight cycles) and a check against Bellman-Ford on random
// graphs.
#include "graph/shortest_paths.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "support/graph_fixture.h"
#include "support/test_support.h"

namespace korvane {
namespace {

using testing::kInf;
using testing::make_graph;
using testing::TestEdge;

TEST(Dijkstra, WorkedCases) {
  struct Case {
    const char* name;
    std::vector<TestEdge> edges;
    std::vector<std::string> lone;
    std::string start;
    Distances expected;
  };
  const Case cases[] = {
      {"empty subgraph", {}, {}, "a", {}},
      {"absent start", {{"a", "b"}}, {}, "zz", {}},
      {"start without out-edges", {{"a", "b"}}, {}, "b", {{"b", 0.0}}},
      {"lone start", {{"a", "b"}}, {"c"}, "c", {{"c", 0.0}}},
      {"unreachable and infinite edges are absent",
       {{"a", "b", 2.0}, {"a", "c", kInf}, {"d", "a", 1.0}},
       {},
       "a",
       {{"a", 0.0}, {"b", 2.0}}},
      {"cheaper path found later",
       {{"a", "b", 4.0}, {"a", "c", 1.0}, {"c", "b", 2.0}, {"b", "d", 1.0}},
       {},
       "a",
       {{"a", 0.0}, {"b", 3.0}, {"c", 1.0}, {"d", 4.0}}},
      {"zero-weight cycle ends",
       {{"a", "b", 0.0}, {"b", "a", 0.0}, {"b", "c", 1.0}, {"c", "c", 0.0}},
       {},
       "a",
       {{"a", 0.0}, {"b", 0.0}, {"c", 1.0}}},
      {"parallel edges take the lighter",
       {{"a", "b", 5.0, "X"}, {"a", "b", 2.0, "Y"}},
       {},
       "a",
       {{"a", 0.0}, {"b", 2.0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dijkstra(make_graph(c.edges, c.lone), c.start), c.expected);
  }
}

TEST(Dijkstra, AgreesWithBellmanFordOnRandomGraphs) {
  std::mt19937 rng(7);
  for (int round = 0; round < 46; ++round) {
    // The last rounds are large enough for several heap levels, so a distance is often
    // lowered while its node sits deep in the heap.
    const int n =
        round < 40 ? 2 + static_cast<int>(rng() % 30) : 300 + static_cast<int>(rng() % 200);
    std::vector<TestEdge> edges;
    const int e = static_cast<int>(rng() % (n * 4));
    for (int i = 0; i < e; ++i) {
      // Integer weights make ties frequent; a few zeros make zero-weight cycles.
      edges.push_back({"n" + std::to_string(rng() % n), "n" + std::to_string(rng() % n),
                       static_cast<double>(rng() % 5)});
    }
    const Subgraph g = make_graph(edges);
    std::map<std::string, double> expected{{"n0", 0.0}};
    for (int pass = 0; pass < n + 1; ++pass) {
      for (const TestEdge& edge : edges) {
        auto from = expected.find(edge.source);
        if (from == expected.end()) continue;
        auto [to, added] = expected.try_emplace(edge.target, kInf);
        to->second = std::min(to->second, from->second + edge.weight);
      }
    }
    if (!g.contains("n0")) expected.clear();
    const Distances got = dijkstra(g, "n0");
    EXPECT_EQ(got, Distances(expected.begin(), expected.end())) << "round " << round;
  }
}

}  // namespace
}  // namespace korvane
