// The subgraph value: interning and its charges, the loader's building steps (bare
// nodes under a budget, the prune) and the accessors, including the answers for ids
// that are not nodes and the sums that start from negative zero.
#include "graph/subgraph.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace korvane {
namespace {

using testing::kJan;
using testing::kMar;

uint64_t add(Subgraph& g, std::string_view s, std::string_view t, double w,
             std::string_view type = "LINKS") {
  return g.add_edge(s, t, type, w, kJan, kOpen);
}

NodeData titled(std::string title) {
  return NodeData{std::move(title), std::string(kJan), std::string(kOpen)};
}

// Inserts every endpoint as a node, as a load that hydrates them all would.
void hydrate(Subgraph& g, const std::vector<std::string>& ids) {
  for (const auto& id : ids)
    g.insert_node(id, titled("t-" + id));
}

std::vector<std::string> others(const Subgraph& g, std::span<const InternedEdge> list) {
  std::vector<std::string> result;
  for (const auto& e : list)
    result.push_back(g.resolve_edge(e).node + ":" + g.resolve_edge(e).edge_type);
  return result;
}

TEST(Subgraph, EmptyAndAbsentIdsAreAnswered) {
  Subgraph g;
  EXPECT_EQ(g.edge_count(), 0u);
  EXPECT_EQ(g.estimated_bytes(), 0u);
  EXPECT_TRUE(g.is_closed());
  EXPECT_EQ(g.total_weight(), 0.0);
  EXPECT_TRUE(std::signbit(g.total_weight()));

  add(g, "a", "b", 1.0);
  hydrate(g, {"a", "b"});
  // "LINKS" is interned but is no node; "zz" was never seen.
  for (std::string_view id : {"zz", "LINKS", ""}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(g.contains(id));
    EXPECT_EQ(g.node(id), nullptr);
    EXPECT_TRUE(g.out_edges(id).empty());
    EXPECT_TRUE(g.in_edges(id).empty());
    EXPECT_EQ(g.degree(id), 0u);
    EXPECT_EQ(g.weighted_degree(id), 0.0);
    EXPECT_TRUE(std::signbit(g.weighted_degree(id)));
  }
}

TEST(Subgraph, InterningNumbersInOrderAndChargesOnce) {
  Subgraph g;
  EXPECT_EQ(g.intern("a").number, 0u);
  EXPECT_EQ(g.intern("a").cost, 0u);
  const auto bc = g.intern("bc");
  EXPECT_EQ(bc.number, 1u);
  EXPECT_EQ(bc.cost, 2u * 2 + 28);
  EXPECT_EQ(g.interned_bytes(), (1 * 2 + 28) + (2 * 2 + 28));

  // Source, target, type and instants interned in that order; only new ones charged.
  Subgraph h;
  const uint64_t first = add(h, "a", "b", 1.0, "T");
  const uint64_t strings = (1 * 2 + 28) * 3 + (kJan.size() * 2 + 28) + (kOpen.size() * 2 + 28);
  EXPECT_EQ(first, 48 + strings);
  EXPECT_EQ(h.number_of("a"), 0u);
  EXPECT_EQ(h.number_of("b"), 1u);
  EXPECT_EQ(h.number_of("T"), 2u);
  EXPECT_EQ(h.number_of(kJan), 3u);
  EXPECT_EQ(h.number_of(kOpen), 4u);
  EXPECT_EQ(h.number_of("nope"), Subgraph::kNoNumber);
  // Every string of the second edge is known but "c".
  EXPECT_EQ(add(h, "b", "c", 1.0, "T"), 48u + (1 * 2 + 28));
  EXPECT_EQ(h.interned_bytes(), strings + (1 * 2 + 28));
}

TEST(Subgraph, SelfLoopAndParallelEdges) {
  Subgraph g;
  add(g, "a", "a", 2.0);
  add(g, "a", "b", 0.5, "X");
  add(g, "a", "b", 0.25, "Y");
  hydrate(g, {"a", "b"});

  EXPECT_EQ(others(g, g.out_edges("a")), (std::vector<std::string>{"a:LINKS", "b:X", "b:Y"}));
  EXPECT_EQ(others(g, g.in_edges("a")), (std::vector<std::string>{"a:LINKS"}));
  EXPECT_EQ(others(g, g.in_edges("b")), (std::vector<std::string>{"a:X", "a:Y"}));
  EXPECT_EQ(g.degree("a"), 4u);  // the loop twice, each parallel edge once
  EXPECT_EQ(g.degree("b"), 2u);
  EXPECT_EQ(g.weighted_degree("a"), 2.0 + 0.5 + 0.25 + 2.0);
  EXPECT_EQ(g.total_weight(), 2.75);
  EXPECT_EQ(g.edge_count(), 3u);
  EXPECT_EQ(g.weighted_degree("a") + g.weighted_degree("b"), 2 * g.total_weight());

  const EdgeRef ref = g.resolve_edge(g.out_edges("a")[1]);
  EXPECT_EQ(ref, (EdgeRef{"b", "X", 0.5, std::string(kJan), std::string(kOpen)}));
  EXPECT_EQ(g.out_adjacency_ids(), (std::vector<std::string_view>{"a"}));
  EXPECT_EQ(g.in_adjacency_ids(), (std::vector<std::string_view>{"a", "b"}));
}

TEST(Subgraph, TotalWeightSumsInIdOrder) {
  // Floating-point sums depend on their order; the sum is promised in id order.
  Subgraph g;
  add(g, "z", "a", 1.0);
  add(g, "a", "z", 1e16);
  add(g, "m", "a", -1e16);
  hydrate(g, {"a", "m", "z"});
  // Id order: a (1e16), m (-1e16), z (1) = 1; insertion order z, a, m would give 0.
  EXPECT_EQ(g.total_weight(), 1.0);
}

TEST(Subgraph, EstimatedBytesMatchTheLoadersRunningSum) {
  Subgraph g;
  uint64_t running = 0;
  running += add(g, "a", "b", 1.0);
  running += add(g, "b", "a", 1.0);
  running += add(g, "a", "a", 1.0);
  NodeData with_text = titled("Alpha");
  with_text.content = "some content";
  with_text.embedding_model = "m1";
  with_text.extra = "{}";
  running += g.insert_node("a", with_text);
  running += g.insert_node("b", titled(""));
  EXPECT_EQ(Subgraph::node_cost("a", with_text),
            144 + 1 + 5 + kJan.size() + kOpen.size() + 12 + 2 + 2);
  EXPECT_EQ(g.estimated_bytes(), running);
}

TEST(Subgraph, BareNodesStopAtTheBudget) {
  Subgraph g;
  const std::vector<std::string> ids{"a", "bb", "ccc"};
  uint64_t estimate = 10;
  ASSERT_TRUE(
      g.insert_bare_nodes(ids, estimate, 10 + 145 + 146 + 147).has_value());  // equal is within
  EXPECT_EQ(estimate, 10u + 145 + 146 + 147);

  Subgraph h;
  estimate = 10;
  auto refused = h.insert_bare_nodes(ids, estimate, 10 + 145 + 146 - 1);
  ASSERT_FALSE(refused.has_value());
  const auto* too_large = refused.error().as<errors::SubgraphTooLarge>();
  ASSERT_NE(too_large, nullptr);
  EXPECT_EQ(too_large->n, 10u + 145 + 146);
  EXPECT_EQ(too_large->budget, 10u + 145 + 146 - 1);
  EXPECT_EQ(h.node_count(), 2u);  // the node that broke the budget is held, none after it
  EXPECT_EQ(*h.node("bb"), NodeData{});
}

TEST(Subgraph, PruneKeepsOnlyEdgesBetweenNodes) {
  Subgraph g;
  add(g, "a", "b", 1.0);
  add(g, "a", "x", 2.0);  // x is never hydrated
  add(g, "x", "b", 3.0);
  add(g, "a", "c", 4.0);
  add(g, "x", "x", 5.0);
  hydrate(g, {"a", "b", "c"});
  const uint64_t interned = g.interned_bytes();
  const uint64_t before = g.estimated_bytes();
  EXPECT_FALSE(g.is_closed());

  g.prune_to_hydrated();
  EXPECT_TRUE(g.is_closed());
  EXPECT_EQ(others(g, g.out_edges("a")), (std::vector<std::string>{"b:LINKS", "c:LINKS"}));
  EXPECT_EQ(others(g, g.in_edges("b")), (std::vector<std::string>{"a:LINKS"}));
  EXPECT_TRUE(g.out_edges("x").empty());
  EXPECT_EQ(g.out_adjacency_ids(), (std::vector<std::string_view>{"a"}));
  EXPECT_EQ(g.in_adjacency_ids(), (std::vector<std::string_view>{"b", "c"}));
  EXPECT_EQ(g.edge_count(), 2u);
  EXPECT_EQ(g.interned_bytes(), interned);  // dropped strings stay charged
  EXPECT_EQ(g.estimated_bytes(), before - 3 * 48);
  EXPECT_NE(g.number_of("x"), Subgraph::kNoNumber);
}

TEST(Subgraph, ChangesAfterThePruneKeepEveryList) {
  // The prune seals the lists; a later change must find them all again.
  Subgraph g;
  add(g, "b", "c", 1.0);
  add(g, "a", "b", 2.0);
  hydrate(g, {"a", "b", "c"});
  g.prune_to_hydrated();
  EXPECT_EQ(others(g, g.in_edges("b")), (std::vector<std::string>{"a:LINKS"}));

  g.insert_node("0", titled("first in id order"));
  add(g, "0", "a", 4.0);
  EXPECT_EQ(others(g, g.out_edges("b")), (std::vector<std::string>{"c:LINKS"}));
  EXPECT_EQ(others(g, g.in_edges("a")), (std::vector<std::string>{"0:LINKS"}));
  EXPECT_EQ(g.edge_count(), 3u);
  EXPECT_EQ(g.total_weight(), 7.0);
  EXPECT_TRUE(g.is_closed());

  g.prune_to_hydrated();
  EXPECT_EQ(g.out_adjacency_ids(), (std::vector<std::string_view>{"0", "a", "b"}));
  EXPECT_EQ(g.degree("a"), 2u);
  EXPECT_EQ(g.weighted_degree("b"), 3.0);
}

// Everything a caller can observe of a subgraph, as text.
std::vector<std::string> dump(const Subgraph& g) {
  std::vector<std::string> out;
  for (const auto& [id, node] : g.nodes()) {
    out.push_back("node " + id + " " + node.title);
    for (const InternedEdge& e : g.out_edges(id)) {
      const EdgeRef ref = g.resolve_edge(e);
      out.push_back("  out " + ref.node + " " + ref.edge_type + " " + ref.valid_from + " " +
                    std::to_string(ref.weight));
    }
    for (const InternedEdge& e : g.in_edges(id)) {
      const EdgeRef ref = g.resolve_edge(e);
      out.push_back("  in " + ref.node + " " + ref.edge_type + " " + std::to_string(ref.weight));
    }
  }
  for (size_t i = 0; i < g.string_count(); ++i)
    out.push_back("string " + g.string_at(static_cast<uint32_t>(i)));
  out.push_back("bytes " + std::to_string(g.estimated_bytes()) + " edges " +
                std::to_string(g.edge_count()) + " closed " + std::to_string(g.is_closed()));
  return out;
}

// The sealed layout built at once from numbered edges against add_edge of each and the
// prune: random edges (parallel, self-loops, a type that is also a node id), some ends
// not hydrated, a node without edges; and both again after a later change unseals them.
TEST(Subgraph, EdgesAddedByNumberLeaveWhatAddEdgeAndThePruneLeave) {
  const std::vector<std::string> ids = {"a", "b", "c", "d", "e", "f", "T", "g|h"};
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 random(seed);
    std::uniform_int_distribution<size_t> pick(0, ids.size() - 1);
    std::uniform_int_distribution<int> count(0, 40);
    struct Edge {
      std::string source, target, type;
      std::string_view from;
      double weight;
    };
    std::vector<Edge> edges;
    for (int i = count(random); i > 0; --i) {
      edges.push_back({ids[pick(random)], ids[pick(random)], random() % 3 == 0 ? "U" : "T",
                       random() % 4 == 0 ? kMar : kJan, 0.5 * static_cast<double>(random() % 5)});
    }
    std::vector<std::string> nodes;
    for (const std::string& id : ids) {
      if (random() % 4 != 0) nodes.push_back(id);
    }
    // Some of the edges before (the lists already held), the rest by number.
    const size_t before = seed % 3 == 0 ? edges.size() / 2 : 0;

    Subgraph expected;
    uint64_t expected_charge = 0;
    for (const Edge& e : edges)
      expected_charge += expected.add_edge(e.source, e.target, e.type, e.weight, e.from, kOpen);
    hydrate(expected, nodes);
    expected.prune_to_hydrated();

    Subgraph got;
    std::vector<Subgraph::NumberedEdge> numbered;
    uint64_t charged = 0;
    for (size_t i = 0; i < edges.size(); ++i) {
      const Edge& e = edges[i];
      if (i < before) {
        charged += got.add_edge(e.source, e.target, e.type, e.weight, e.from, kOpen);
        continue;
      }
      const auto s = got.intern(e.source);
      const auto t = got.intern(e.target);
      const auto type = got.intern(e.type);
      const auto from = got.intern(e.from);
      const auto to = got.intern(kOpen);
      charged += Subgraph::kEdgeCost + s.cost + t.cost + type.cost + from.cost + to.cost;
      numbered.push_back({s.number, {e.weight, t.number, type.number, from.number, to.number}});
    }
    hydrate(got, nodes);
    got.add_edges_and_prune(numbered);
    EXPECT_EQ(dump(got), dump(expected));
    EXPECT_EQ(charged, expected_charge);

    hydrate(got, {"z"});
    Subgraph again;
    for (const Edge& e : edges)
      again.add_edge(e.source, e.target, e.type, e.weight, e.from, kOpen);
    hydrate(again, nodes);
    again.prune_to_hydrated();
    hydrate(again, {"z"});
    EXPECT_EQ(dump(got), dump(again));
  }
}

}  // namespace
}  // namespace korvane
