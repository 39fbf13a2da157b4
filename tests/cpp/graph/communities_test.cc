// Modularity and local-moving community detection: the worked cases, and louvain against
// a direct transcription of the method (ordered maps, ascending-label examination) on
// random graphs whose integer weights make equal gains common.
#include "graph/communities.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "graph/dense_graph.h"
#include "support/graph_fixture.h"

namespace korvane {
namespace {

using testing::make_graph;
using testing::TestEdge;
using Labels = std::vector<std::pair<std::string, uint64_t>>;

// Checks modularity against values worked out by hand, and louvain against both listed partitions
// and reference_louvain, a slower second implementation in this file. Edge tables become a
// Subgraph through make_graph, and results are compared as whole vectors, so the order of nodes
// and the exact community numbers count as well as the grouping. The reference reads the same
// dense form and visits nodes in the same order, which lets the random rounds demand equality
// instead of similar quality. The two triangles serve both halves: each holds 3 of the 6 edges and
// half of all strength, giving 2 * (3/6 - (6/12)^2) = 0.5.
const std::vector<TestEdge> kTwoTriangles{{"a", "b"}, {"b", "c"}, {"c", "a"},
                                          {"x", "y"}, {"y", "z"}, {"z", "x"}};

// A community adds its inner weight over m, minus the square of its summed strengths over 2m.
// Strength counts both directions, so a self-loop enters it twice.
TEST(Modularity, WorkedCases) {
  const double self_loop_value = [] {
    // a->a (2), a->b (1): m = 3, k[a] = 5, k[b] = 1; a and b apart.
    const double m = 3.0;
    // Community a keeps 2 of the 3 units inside and has 5 of the 6 units of strength; b keeps none
    // and has 1. The sum is 24/36 - 25/36 - 1/36 = -1/18, so a negative result is legitimate.
    return (2.0 / m - (5.0 / 6.0) * (5.0 / 6.0)) + (0.0 / m - (1.0 / 6.0) * (1.0 / 6.0));
  }();
  struct Case {
    const char* name;
    std::vector<TestEdge> edges;
    std::vector<std::string> lone;
    Labels communities;
    double expected;
  };
  // Labels may name ids the graph lacks, and a graph without weight must give 0 instead of
  // dividing by m = 0. With only one triangle labelled, m stays 6, so the result is 3/6 - (6/12)^2
  // = 0.25.
  const Case cases[] = {
      {"empty subgraph", {}, {}, {{"a", 0}}, 0.0},
      {"no edge weight", {{"a", "b", 0.0}}, {"c"}, {{"a", 0}, {"b", 1}}, 0.0},
      {"two triangles apart",
       kTwoTriangles,
       {},
       {{"a", 0}, {"b", 0}, {"c", 0}, {"x", 1}, {"y", 1}, {"z", 1}},
       0.5},
      {"labels are names, not positions",
       kTwoTriangles,
       {},
       {{"a", UINT64_MAX}, {"b", UINT64_MAX}, {"c", UINT64_MAX}, {"x", 7}, {"y", 7}, {"z", 7}},
       0.5},
      {"one community holding every edge",
       kTwoTriangles,
       {},
       {{"a", 3}, {"b", 3}, {"c", 3}, {"x", 3}, {"y", 3}, {"z", 3}},
       0.0},
      {"unlabelled nodes count only in m",
       kTwoTriangles,
       {},
       {{"a", 0}, {"b", 0}, {"c", 0}},
       3.0 / 6 - 0.25},
      {"no node labelled", kTwoTriangles, {}, {{"nobody", 0}}, 0.0},
      {"a repeated id: the later label holds",
       kTwoTriangles,
       {},
       {{"a", 1}, {"a", 0}, {"b", 0}, {"c", 0}, {"x", 1}, {"y", 1}, {"z", 1}},
       0.5},
      {"self-loop", {{"a", "a", 2.0}, {"a", "b", 1.0}}, {}, {{"a", 0}, {"b", 1}}, self_loop_value},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DOUBLE_EQ(modularity(make_graph(c.edges, c.lone), c.communities), c.expected);
  }
}

TEST(Louvain, WorkedCases) {
  struct Case {
    const char* name;
    std::vector<TestEdge> edges;
    std::vector<std::string> lone;
    Labels expected;
  };
  // Expected numbers follow the first appearance of each community in id order. In the self-loop
  // case a has strength 200 but no link to another node, so it stays alone while b and c join.
  const Case cases[] = {
      {"empty subgraph", {}, {}, {}},
      {"no edge weight keeps indices", {{"b", "a", 0.0}}, {"c"}, {{"a", 0}, {"b", 1}, {"c", 2}}},
      {"two triangles",
       kTwoTriangles,
       {},
       {{"a", 0}, {"b", 0}, {"c", 0}, {"x", 1}, {"y", 1}, {"z", 1}}},
      {"a self-loop pulls nowhere",
       {{"a", "a", 100.0}, {"b", "c", 1.0}},
       {},
       {{"a", 0}, {"b", 1}, {"c", 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(louvain(make_graph(c.edges, c.lone)), c.expected);
  }
  const Subgraph g = make_graph(kTwoTriangles);
  EXPECT_EQ(modularity(g, louvain(g)), 0.5);
}

// The method written out plainly: ordered maps keyed by label, labels examined in
// ascending order with a strict comparison.
Labels reference_louvain(const Subgraph& g) {
  const DenseGraph d = g.to_dense();
  const uint32_t n = d.size();
  std::vector<uint64_t> label(n);
  for (uint32_t i = 0; i < n; ++i)
    label[i] = i;
  // Negative zero is the neutral start for a floating-point sum. It still compares equal to 0.0,
  // so a graph with no edges skips the sweeps below and each node keeps its own index as label.
  double m = -0.0;
  for (const double w : d.out_weights())
    m += w;
  if (m != 0.0) {
    const std::vector<double> k = d.strengths();
    std::map<uint64_t, double> tot;
    for (uint32_t i = 0; i < n; ++i)
      tot[i] = k[i];
    // Sweeps repeat until one moves nothing; the cap bounds the work if moves keep occurring.
    for (int sweep = 0; sweep < 100; ++sweep) {
      bool moved = false;
      for (uint32_t i = 0; i < n; ++i) {
        const uint64_t old = label[i];
        // Node i is taken out of its community before anything is weighed, so its own strength
        // does not count against staying. The matching addition after the choice must run even
        // when i stays, or the totals drift.
        tot[old] -= k[i];
        std::map<uint64_t, double> links;
        for (uint32_t p = d.out_begin(i); p < d.out_end(i); ++p) {
          if (d.out_targets()[p] != i) links[label[d.out_targets()[p]]] += d.out_weights()[p];
        }
        for (uint32_t p = d.in_begin(i); p < d.in_end(i); ++p) {
          if (d.in_sources()[p] != i) links[label[d.in_sources()[p]]] += d.in_weights()[p];
        }
        uint64_t best = old;
        // The old community gets no head start: if i has links into it, it is rated in the loop
        // like the others. The strict comparison leaves a tie with the lowest label. In a triangle
        // of the two-triangle graph, a sees b and c both at 1/6 - (2 * 2)/(12 * 6) = 1/9 and takes
        // b's label 1.
        double best_gain = 1e-12;
        for (const auto& [c, w] : links) {
          const double t = tot.contains(c) ? tot[c] : 0.0;
          const double gain = w / m - (t * k[i]) / ((m + m) * m);
          if (gain > best_gain) {
            best = c;
            best_gain = gain;
          }
        }
        tot[best] += k[i];
        if (best != old) {
          label[i] = best;
          moved = true;
        }
      }
      if (!moved) break;
    }
  }
  std::map<uint64_t, uint64_t> renumber;
  Labels result;
  for (uint32_t i = 0; i < n; ++i) {
    // The size is read before the insertion, so a label met for the first time gets the next free
    // number and a known one keeps its own. Labels 1, 1, 1, 4, 4, 4 become 0, 0, 0, 1, 1, 1.
    auto [it, added] = renumber.try_emplace(label[i], renumber.size());
    result.emplace_back(std::string(d.id(i)), it->second);
  }
  return result;
}

TEST(Louvain, AgreesWithThePlainMethodOnRandomGraphs) {
  std::mt19937 rng(17);
  for (int round = 0; round < 60; ++round) {
    const int n = 2 + static_cast<int>(rng() % 40);
    std::vector<TestEdge> edges;
    for (int i = 0, e = static_cast<int>(rng() % (n * 3)); i < e; ++i) {
      // Both ends are drawn independently, so self-loops and parallel edges occur, and a weight of
      // 0 gives edges that link nodes without pulling them. Nodes that no edge draws are absent
      // from the graph.
      edges.push_back({"n" + std::to_string(rng() % n), "n" + std::to_string(rng() % n),
                       static_cast<double>(rng() % 3)});
    }
    const Subgraph g = make_graph(edges);
    const Labels got = louvain(g);
    EXPECT_EQ(got, reference_louvain(g)) << "round " << round;
    EXPECT_EQ(got, louvain(g));  // deterministic
    // Never worse than every node on its own.
    Labels singletons;
    for (const auto& [id, data] : g.nodes())
      singletons.emplace_back(id, singletons.size());
    // The slack covers rounding only, as the two partitions add up different terms.
    EXPECT_GE(modularity(g, got), modularity(g, singletons) - 1e-12) << "round " << round;
    // The order the partition lists its nodes in does not matter.
    const Labels reversed(got.rbegin(), got.rend());
    EXPECT_EQ(modularity(g, reversed), modularity(g, got)) << "round " << round;
  }
}

}  // namespace
}  // namespace korvane
