// The dense form: numbering by byte order of the ids, both compressed directions in list
// order, nodes without edges, and the strengths and degrees the algorithms start from.
#include "graph/dense_graph.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "graph/subgraph.h"

namespace korvane {
namespace {

using Pairs = std::vector<std::pair<std::string, double>>;

// Builds subgraphs by hand, converts them to the dense form and reads that back as lists of id and
// weight. Adding an edge only fills the edge lists, while hydrate is what turns an id into a node,
// and the dense form keeps an entry only if both ends are nodes. The tests therefore add edges
// first and then hydrate the ids that should exist. The helpers out and in translate dense indices
// back to ids and keep the list order, so comparing their results checks order, ends and weights
// together. The last test compares a pruned subgraph with an unpruned one built from the same
// edges.
void add(Subgraph& g, std::string_view s, std::string_view t, double w) {
  g.add_edge(s, t, "T", w, "2024-01-01T00:00:00.000000Z", "9999-12-31T23:59:59.999999Z");
}

void hydrate(Subgraph& g, const std::vector<std::string>& ids) {
  for (const auto& id : ids)
    g.insert_node(id, NodeData{});
}

Pairs range(const DenseGraph& d, std::span<const uint32_t> ends, std::span<const double> weights) {
  EXPECT_EQ(ends.size(), weights.size());
  Pairs result;
  for (size_t p = 0; p < ends.size(); ++p)
    result.emplace_back(std::string(d.id(ends[p])), weights[p]);
  return result;
}
Pairs out(const DenseGraph& d, uint32_t i) {
  return range(d, d.out_targets(i), d.out_weights(i));
}
Pairs in(const DenseGraph& d, uint32_t i) {
  return range(d, d.in_sources(i), d.in_weights(i));
}

TEST(DenseGraph, EmptySubgraph) {
  Subgraph g;
  const DenseGraph d = g.to_dense();
  EXPECT_EQ(d.size(), 0u);
  // Offsets hold one entry more than there are nodes, so an empty graph still has a single 0.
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
  // The explicit length of 3 keeps the zero byte and the b after it; built from the bare literal,
  // the string would end at "a". As a prefix, "a" sorts before it, and "b" after both.
  const Case cases[] = {
      {{"a", "B"}, {"B", "a"}},    // upper case sorts first
      {{"9", "10"}, {"10", "9"}},  // text order, not numeric
      {{"b", std::string("a\0b", 3), "a"}, {"a", std::string("a\0b", 3), "b"}},
  };
  for (const Case& c : cases) {
    Subgraph g;
    hydrate(g, c.ids);
    const DenseGraph d = g.to_dense();
    // Sizes must match before the loop, which indexes the expected order by dense index.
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
  // Parallel edges stay separate entries in the order they were added; they are not merged into
  // one of weight 3.
  EXPECT_EQ(out(d, 0), (Pairs{{"b", 1.0}, {"b", 2.0}}));
  EXPECT_EQ(in(d, 0), (Pairs{{"b", 7.0}}));
  EXPECT_EQ(in(d, 1), (Pairs{{"a", 1.0}, {"a", 2.0}}));
  EXPECT_EQ(out(d, 2), (Pairs{{"c", 5.0}}));
  EXPECT_EQ(in(d, 2), (Pairs{{"c", 5.0}}));
  EXPECT_TRUE(out(d, 3).empty());
  EXPECT_TRUE(in(d, 3).empty());

  // Degrees add outgoing and incoming entries: a has 2 + 1, b has 1 + 2, and the self-loop on c
  // appears in both directions and counts 2.
  EXPECT_EQ(d.degrees(), (std::vector<uint64_t>{3, 3, 2, 0}));
  const std::vector<double> strengths = d.strengths();
  // Strengths add the same entries by weight: a is 1 + 2 + 7, b is 7 + 1 + 2, and c is 5 + 5 for
  // its one loop.
  EXPECT_EQ(strengths, (std::vector<double>{10.0, 10.0, 10.0, 0.0}));
  EXPECT_TRUE(std::signbit(strengths[3]));  // two empty sums from negative zero
  // The total counts each edge once, the loop included: 7 + 1 + 2 + 5 = 15.
  EXPECT_EQ(d.total_weight(), 15.0);
  const uint32_t picks[] = {2, 0};
  // Ids come back in the order of the picks, not in index order.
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
  // Only a and b are nodes, at indices 0 and 1. The edge to ghost leaves a's outgoing list and the
  // edge from ghost leaves b's incoming list, while the entry between the two nodes keeps its
  // weight.
  EXPECT_EQ(out(d, 0), (Pairs{{"b", 2.0}}));
  EXPECT_EQ(in(d, 1), (Pairs{{"a", 2.0}}));
  EXPECT_EQ(d.find("ghost"), DenseGraph::kNoIndex);
}

TEST(DenseGraph, BuildsOnlyThePartsAskedFor) {
  const Subgraph g = [] {
    Subgraph s;
    add(s, "a", "b", 1.0);
    add(s, "b", "c", 2.0);
    hydrate(s, {"a", "b", "c"});
    return s;
  }();
  // One part is requested from each direction, so the checks show that targets and weights can be
  // built independently of each other.
  const DenseGraph d = DenseGraph::from(g, DenseGraph::kOutTargets | DenseGraph::kInWeights);
  EXPECT_EQ(d.out_targets().size(), 2u);
  EXPECT_TRUE(d.out_weights().empty());
  EXPECT_TRUE(d.in_sources().empty());
  // Incoming weights are grouped by target in index order: a has none, b has 1.0 and c has 2.0.
  EXPECT_EQ(std::vector<double>(d.in_weights().begin(), d.in_weights().end()),
            (std::vector<double>{1.0, 2.0}));
  // Offsets are always there: degrees need no other part.
  EXPECT_EQ(d.degrees(), (std::vector<uint64_t>{1, 2, 1}));
}

TEST(DenseGraph, SealedAndBuildingFormsAgree) {
  // The prune seals the lists into id order; a subgraph never pruned keeps them per
  // endpoint. Both must give the same dense form.
  std::mt19937 rng(23);
  for (int round = 0; round < 20; ++round) {
    Subgraph building;
    Subgraph sealed;
    std::vector<std::string> ids;
    const int n = 1 + static_cast<int>(rng() % 30);
    // Ids are drawn at random and can repeat, so the graph may have fewer nodes than n, and
    // hydrate may receive the same id twice.
    for (int i = 0; i < n; ++i)
      ids.push_back("n" + std::to_string(rng() % 1000));
    for (int i = 0, e = static_cast<int>(rng() % (n * 4)); i < e; ++i) {
      const std::string& s = ids[rng() % n];
      const std::string& t = ids[rng() % n];
      // Weights are quarters from 0 to 1.5, which binary floating point holds exactly, so
      // strengths can be compared for equality.
      const double w = static_cast<double>(rng() % 7) / 4;
      add(building, s, t, w);
      add(sealed, s, t, w);
    }
    // Every possible edge end is hydrated in both graphs before the prune, so pruning changes how
    // the lists are stored but has no edge to drop.
    hydrate(building, ids);
    hydrate(sealed, ids);
    sealed.prune_to_hydrated();
    const DenseGraph a = building.to_dense();
    const DenseGraph b = sealed.to_dense();
    ASSERT_EQ(a.size(), b.size());
    for (uint32_t i = 0; i < a.size(); ++i) {
      EXPECT_EQ(a.id(i), b.id(i));
      EXPECT_EQ(out(a, i), out(b, i)) << a.id(i);
      EXPECT_EQ(in(a, i), in(b, i)) << a.id(i);
      EXPECT_EQ(a.find(a.id(i)), i);
      // A node's number in the subgraph differs from its dense index, and index_of_number
      // translates the first into the second. The guard skips ids that have no such number.
      if (const uint32_t number = sealed.number_of(b.id(i)); number != Subgraph::kNoNumber) {
        EXPECT_EQ(b.index_of_number(number), i);  // ids without edges were never interned
      }
    }
    EXPECT_EQ(a.strengths(), b.strengths());
  }
}

}  // namespace
}  // namespace korvane
