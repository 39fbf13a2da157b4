// The dense form: numbering by byte order of the ids, both compressed directions in list
// order, nodes without edges, and the strengths and degrees the algorithms start from.
#include "graph/dense_graph.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "graph/subgraph.h"

namespace korvane {
namespace {

using Pairs = std::vector<std::pair<std::string, double>>;

void add(Subgraph& g, std::string_view s, std::string_view t, double w) {
  g.add_edge(s, t, "T", w, "2024-01-01T00:00:00.000000Z", "9999-12-31T23:59:59.999999Z");
}

void hydrate(Subgraph& g, const std::vector<std::string>& ids) {
  for (const auto& id : ids)
    g.insert_node(id, NodeData{});
}

Pairs range(const DenseGraph& d, std::span<const DenseGraph::Entry> entries) {
  Pairs result;
  for (const auto& e : entries)
    result.emplace_back(std::string(d.id(e.node)), e.weight);
  return result;
}

TEST(DenseGraph, EmptySubgraph) {
  Subgraph g;
  const DenseGraph d = g.to_dense();
  EXPECT_EQ(d.size(), 0u);
  EXPECT_EQ(std::vector<uint32_t>(d.out_offsets().begin(), d.out_offsets().end()),
            std::vector<uint32_t>{0});
  EXPECT_EQ(std::vector<uint32_t>(d.in_offsets().begin(), d.in_offsets().end()),
            std::vector<uint32_t>{0});
  EXPECT_EQ(d.find("a"), DenseGraph::kNoIndex);
}

TEST(DenseGraph, NumbersNodesInByteOrder) {
  struct Case {
    std::vector<std::string> ids;  // as inserted
    std::vector<std::string> order;
  };
  const Case cases[] = {
      {{"a", "B"}, {"B", "a"}},    // upper case sorts first
      {{"9", "10"}, {"10", "9"}},  // text order, not numeric
      {{"b", std::string("a\0b", 3), "a"}, {"a", std::string("a\0b", 3), "b"}},
  };
  for (const Case& c : cases) {
    Subgraph g;
    hydrate(g, c.ids);
    const DenseGraph d = g.to_dense();
    ASSERT_EQ(d.size(), c.order.size());
    for (uint32_t i = 0; i < d.size(); ++i) {
      EXPECT_EQ(d.id(i), c.order[i]) << c.order[i];
      EXPECT_EQ(d.find(c.order[i]), i) << c.order[i];  // nodes without edges are found too
    }
  }
}

TEST(DenseGraph, ParallelEdgesSelfLoopAndIsolatedNode) {
  Subgraph g;
  add(g, "b", "a", 7.0);
  add(g, "a", "b", 1.0);
  add(g, "a", "b", 2.0);
  add(g, "c", "c", 5.0);
  hydrate(g, {"a", "b", "c", "lonely"});
  const DenseGraph d = g.to_dense();
  ASSERT_EQ(d.size(), 4u);
  EXPECT_EQ(range(d, d.out(0)), (Pairs{{"b", 1.0}, {"b", 2.0}}));
  EXPECT_EQ(range(d, d.in(0)), (Pairs{{"b", 7.0}}));
  EXPECT_EQ(range(d, d.in(1)), (Pairs{{"a", 1.0}, {"a", 2.0}}));
  EXPECT_EQ(range(d, d.out(2)), (Pairs{{"c", 5.0}}));
  EXPECT_EQ(range(d, d.in(2)), (Pairs{{"c", 5.0}}));
  EXPECT_TRUE(d.out(3).empty());
  EXPECT_TRUE(d.in(3).empty());

  EXPECT_EQ(d.degrees(), (std::vector<uint64_t>{3, 3, 2, 0}));
  const std::vector<double> strengths = d.strengths();
  EXPECT_EQ(strengths, (std::vector<double>{10.0, 10.0, 10.0, 0.0}));
  EXPECT_TRUE(std::signbit(strengths[3]));  // two empty sums from negative zero
  EXPECT_EQ(d.total_weight(), 15.0);
  const uint32_t picks[] = {2, 0};
  EXPECT_EQ(d.ids_of(picks), (std::vector<std::string>{"c", "a"}));
}

TEST(DenseGraph, EntriesToNonNodesAreLeftOut) {
  // Before the prune the loader's lists may name ends that were never hydrated.
  Subgraph g;
  add(g, "a", "ghost", 1.0);
  add(g, "a", "b", 2.0);
  add(g, "ghost", "b", 3.0);
  hydrate(g, {"a", "b"});
  const DenseGraph d = g.to_dense();
  EXPECT_EQ(range(d, d.out(0)), (Pairs{{"b", 2.0}}));
  EXPECT_EQ(range(d, d.in(1)), (Pairs{{"a", 2.0}}));
  EXPECT_EQ(d.find("ghost"), DenseGraph::kNoIndex);
}

}  // namespace
}  // namespace korvane
