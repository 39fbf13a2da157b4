// A* search: the worked cases, the order in which the estimate is asked for, guidance by
// an admissible estimate, and agreement with Dijkstra's distances on random graphs.
#include "graph/astar.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "graph/shortest_paths.h"
#include "support/graph_fixture.h"
#include "support/test_support.h"

namespace korvane {
namespace {

using testing::kInf;
using testing::make_graph;
using testing::TestEdge;
using Path = std::vector<std::string>;

// Records every call and answers from a function of the node.
class Recorder : public AstarHeuristic {
 public:
  explicit Recorder(std::function<double(std::string_view)> answer = {})
      : answer_(std::move(answer)) {}
  double estimate(std::string_view node, std::string_view goal) override {
    calls.push_back(std::string(node) + ">" + std::string(goal));
    return answer_ ? answer_(node) : 0.0;
  }
  std::vector<std::string> calls;

 private:
  std::function<double(std::string_view)> answer_;
};

TEST(Astar, WorkedCases) {
  struct Case {
    const char* name;
    std::vector<TestEdge> edges;
    std::vector<std::string> lone;
    std::string start, goal;
    std::optional<double> cost;  // none: no path
    Path path;
  };
  const Case cases[] = {
      {"start is goal", {{"a", "b"}}, {}, "a", "a", 0.0, {"a"}},
      {"lone start is goal", {{"a", "b"}}, {"c"}, "c", "c", 0.0, {"c"}},
      {"absent start", {{"a", "b"}}, {}, "zz", "b", std::nullopt, {}},
      {"absent goal", {{"a", "b"}}, {}, "a", "zz", std::nullopt, {}},
      {"lone goal", {{"a", "b"}}, {"c"}, "a", "c", std::nullopt, {}},
      {"only against direction", {{"b", "a"}}, {}, "a", "b", std::nullopt, {}},
      {"infinite edge never taken", {{"a", "b", kInf}}, {}, "a", "b", std::nullopt, {}},
      {"cheaper detour",
       {{"a", "b", 4.0}, {"a", "c", 1.0}, {"c", "b", 2.0}},
       {},
       "a",
       "b",
       3.0,
       {"a", "c", "b"}},
      // Both cost 2; z is relaxed first (it pops first at priority 1) and stands.
      {"first relaxed of equal paths stands",
       {{"a", "z", 1.0}, {"a", "b", 2.0}, {"z", "d", 1.0}, {"b", "d", 0.0}},
       {},
       "a",
       "d",
       2.0,
       {"a", "z", "d"}},
      {"zero-weight edge back into start",
       {{"a", "b", 0.0}, {"b", "a", 0.0}, {"b", "c", 1.0}},
       {},
       "a",
       "c",
       1.0,
       {"a", "b", "c"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Subgraph g = make_graph(c.edges, c.lone);
    Recorder recorder;
    for (AstarHeuristic* h :
         {static_cast<AstarHeuristic*>(nullptr), static_cast<AstarHeuristic*>(&recorder)}) {
      const auto found = astar(g, c.start, c.goal, h);
      ASSERT_EQ(found.has_value(), c.cost.has_value());
      if (!found) continue;
      EXPECT_EQ(found->cost, *c.cost);
      EXPECT_EQ(found->path, c.path);
    }
    if (!g.contains(c.start) || !g.contains(c.goal)) {
      EXPECT_TRUE(recorder.calls.empty());
    } else if (c.start == c.goal) {
      EXPECT_EQ(recorder.calls, Path{c.start + ">" + c.goal});
    }
  }
}

TEST(Astar, AsksForEstimatesInTheDocumentedOrder) {
  // start once; each popped non-goal node (stale test); each improved neighbour; never
  // the goal when popped. c is improved twice (via b, then cheaper via d).
  const Subgraph g =
      make_graph({{"a", "b", 1.0}, {"b", "c", 5.0}, {"a", "d", 2.0}, {"d", "c", 1.0}});
  Recorder recorder;
  const auto found = astar(g, "a", "c", &recorder);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->path, (Path{"a", "d", "c"}));
  EXPECT_EQ(recorder.calls, (Path{"a>c", "a>c", "b>c", "d>c", "b>c", "c>c", "d>c", "c>c"}));
}

TEST(Astar, AdmissibleEstimateGuidesToTheSameCost) {
  // A grid whose Manhattan distance to the goal is admissible; the estimate must save
  // work (fewer pops) and find the same cost.
  constexpr int kSide = 20;
  std::vector<TestEdge> edges;
  auto name = [](int x, int y) { return std::to_string(x) + "," + std::to_string(y); };
  for (int x = 0; x < kSide; ++x) {
    for (int y = 0; y < kSide; ++y) {
      if (x + 1 < kSide) edges.push_back({name(x, y), name(x + 1, y)});
      if (y + 1 < kSide) edges.push_back({name(x, y), name(x, y + 1)});
    }
  }
  const Subgraph g = make_graph(edges);
  Recorder blind;
  Recorder manhattan([&](std::string_view node) {
    const auto comma = node.find(',');
    const int x = std::stoi(std::string(node.substr(0, comma)));
    const int y = std::stoi(std::string(node.substr(comma + 1)));
    return static_cast<double>((kSide - 1 - x) + (kSide - 1 - y));
  });
  const auto plain = astar(g, "0,0", name(kSide - 1, kSide - 1), &blind);
  const auto guided = astar(g, "0,0", name(kSide - 1, kSide - 1), &manhattan);
  ASSERT_TRUE(plain && guided);
  EXPECT_EQ(plain->cost, 2.0 * (kSide - 1));
  EXPECT_EQ(guided->cost, plain->cost);
  EXPECT_EQ(guided->path.size(), static_cast<size_t>(2 * kSide - 1));
  EXPECT_LT(manhattan.calls.size(), blind.calls.size());
}

TEST(Astar, NanEstimatesCannotBreakTheSearch) {
  // The adapter is meant to filter these; the core must still end with a valid path.
  const Subgraph g = make_graph({{"a", "b", 1.0}, {"b", "c", 1.0}, {"a", "c", 5.0}});
  Recorder nan([](std::string_view) { return std::nan(""); });
  const auto found = astar(g, "a", "c", &nan);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->path.front(), "a");
  EXPECT_EQ(found->path.back(), "c");
}

TEST(Astar, AgreesWithDijkstraOnRandomGraphs) {
  std::mt19937 rng(3);
  for (int round = 0; round < 30; ++round) {
    const int n = 2 + static_cast<int>(rng() % 25);
    std::vector<TestEdge> edges;
    for (int i = 0, e = static_cast<int>(rng() % (n * 4)); i < e; ++i) {
      edges.push_back({"n" + std::to_string(rng() % n), "n" + std::to_string(rng() % n),
                       static_cast<double>(rng() % 4)});
    }
    const Subgraph g = make_graph(edges);
    if (!g.contains("n0")) continue;
    const Distances distances = dijkstra(g, "n0");
    for (const auto& [goal, distance] : distances) {
      const auto found = astar(g, "n0", goal);
      ASSERT_TRUE(found) << goal;
      EXPECT_EQ(found->cost, distance) << goal;
      ASSERT_EQ(found->path.front(), "n0");
      ASSERT_EQ(found->path.back(), goal);
      // The path is made of edges whose weights add up to the cost.
      double walked = 0.0;
      for (size_t i = 0; i + 1 < found->path.size(); ++i) {
        double cheapest = kInf;
        for (const auto& e : g.out_edges(found->path[i])) {
          if (g.string_at(e.other) == found->path[i + 1]) cheapest = std::min(cheapest, e.weight);
        }
        walked += cheapest;
      }
      EXPECT_EQ(walked, distance) << goal;
    }
    for (const auto& [id, data] : g.nodes()) {
      const bool reached = std::ranges::any_of(distances, [&](auto& d) { return d.first == id; });
      EXPECT_EQ(astar(g, "n0", id).has_value(), reached) << id;
    }
  }
}

}  // namespace
}  // namespace korvane
