// Small subgraphs for the graph tests, built as a load builds them: the edges in the
// order given, every endpoint and each listed extra id hydrated, then the prune.
#pragma once

#include <string>
#include <vector>

#include "graph/subgraph.h"

namespace korvane::testing {

struct TestEdge {
  std::string source;
  std::string target;
  double weight = 1.0;
  std::string edge_type = "T";
};

inline Subgraph make_graph(const std::vector<TestEdge>& edges,
                           const std::vector<std::string>& lone_nodes = {}) {
  Subgraph g;
  for (const TestEdge& e : edges) {
    g.add_edge(e.source, e.target, e.edge_type, e.weight, "2024-01-01T00:00:00.000000Z",
               "9999-12-31T23:59:59.999999Z");
  }
  auto hydrate = [&](const std::string& id) {
    g.insert_node(
        id, NodeData{"t-" + id, "2024-01-01T00:00:00.000000Z", "9999-12-31T23:59:59.999999Z"});
  };
  for (const TestEdge& e : edges) {
    hydrate(e.source);
    hydrate(e.target);
  }
  for (const std::string& id : lone_nodes)
    hydrate(id);
  g.prune_to_hydrated();
  return g;
}

}  // namespace korvane::testing
