// Kosaraju's two passes for the components, and the peeling queue of the k-core.
#include "graph/components.h"

#include <algorithm>

#include "graph/dense_graph.h"
#include "graph/large_array.h"
#include "graph/subgraph.h"

namespace korvane {

namespace {

struct StackEntry {
  uint32_t node;
  bool expanded;  // its successors are pushed: popping it again means it is finished
};

// The nodes in order of finishing a depth-first search over out-edges, started from
// each unvisited node in index order; the last pushed successor is explored first.
std::vector<uint32_t> finish_order(const DenseGraph& dense) {
  std::vector<uint32_t> order;
  order.reserve(dense.size());
  std::vector<bool> visited(dense.size(), false);
  detail::LargeArray<StackEntry> stack;
  for (uint32_t root = 0; root < dense.size(); ++root) {
    if (visited[root]) continue;
    stack.push_back({root, false});
    while (!stack.empty()) {
      const StackEntry top = stack.back();
      stack.pop_back();
      if (top.expanded) {
        order.push_back(top.node);
        continue;
      }
      if (visited[top.node]) continue;
      visited[top.node] = true;
      stack.push_back({top.node, true});
      for (const uint32_t next : dense.out_targets(top.node)) {
        if (!visited[next]) stack.push_back({next, false});
      }
    }
  }
  return order;
}

// The components over a dense form holding the targets and the sources.
std::vector<std::vector<uint32_t>> scc_on(const DenseGraph& dense) {
  const std::vector<uint32_t> order = finish_order(dense);

  // Second pass over in-edges, latest finisher first: each search collects one component.
  std::vector<std::vector<uint32_t>> components;
  std::vector<bool> visited(dense.size(), false);
  detail::LargeArray<uint32_t> stack;
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    if (visited[*it]) continue;
    std::vector<uint32_t> component;
    stack.push_back(*it);
    while (!stack.empty()) {
      const uint32_t node = stack.back();
      stack.pop_back();
      if (visited[node]) continue;
      visited[node] = true;
      component.push_back(node);
      for (const uint32_t next : dense.in_sources(node)) {
        if (!visited[next]) stack.push_back(next);
      }
    }
    std::ranges::sort(component);
    components.push_back(std::move(component));
  }
  // Disjoint sorted lists compare as their first members do (invariant (1)).
  std::ranges::sort(components, {}, [](const std::vector<uint32_t>& c) { return c.front(); });
  return components;
}

// The k-core over a dense form holding the targets and the sources.
std::vector<uint32_t> k_core_on(const DenseGraph& dense, uint64_t k) {
  std::vector<uint64_t> degree = dense.degrees();
  std::vector<bool> removed(dense.size(), false);
  // First in, first out; a node may be queued more than once, the removed mark makes the
  // repeats harmless.
  detail::LargeArray<uint32_t> queue;
  for (uint32_t i = 0; i < dense.size(); ++i) {
    if (degree[i] < k) queue.push_back(i);
  }
  for (size_t head = 0; head < queue.size(); ++head) {
    const uint32_t u = queue[head];
    if (removed[u]) continue;
    removed[u] = true;
    auto lower = [&](uint32_t v) {
      // Invariant (2): u's edges are dropped once, so each lowers its other end once.
      --degree[v];
      if (degree[v] < k && !removed[v]) queue.push_back(v);
    };
    for (const uint32_t v : dense.out_targets(u))
      lower(v);
    for (const uint32_t v : dense.in_sources(u))
      lower(v);
  }
  std::vector<uint32_t> kept;
  for (uint32_t i = 0; i < dense.size(); ++i) {
    if (!removed[i]) kept.push_back(i);
  }
  return kept;
}

DenseGraph both_directions(const Subgraph& subgraph) {
  return DenseGraph::from(subgraph, DenseGraph::kOutTargets | DenseGraph::kInSources);
}

}  // namespace

std::vector<std::vector<uint32_t>> scc_positions(const Subgraph& subgraph) {
  return scc_on(both_directions(subgraph));
}

std::vector<std::vector<std::string>> scc(const Subgraph& subgraph) {
  const DenseGraph dense = both_directions(subgraph);
  std::vector<std::vector<std::string>> result;
  for (const auto& component : scc_on(dense))
    result.push_back(dense.ids_of(component));
  return result;
}

std::vector<uint32_t> k_core_positions(const Subgraph& subgraph, uint64_t k) {
  return k_core_on(both_directions(subgraph), k);
}

std::vector<std::string> k_core(const Subgraph& subgraph, uint64_t k) {
  const DenseGraph dense = both_directions(subgraph);
  return dense.ids_of(k_core_on(dense, k));
}

}  // namespace korvane
