// Kosaraju's two passes for the components, and the peeling queue of the k-core.
#include "graph/components.h"

#include <algorithm>

#include "graph/dense_graph.h"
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
  std::vector<StackEntry> stack;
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
      for (const DenseGraph::Entry& e : dense.out(top.node)) {
        if (!visited[e.node]) stack.push_back({e.node, false});
      }
    }
  }
  return order;
}

}  // namespace

std::vector<std::vector<std::string>> scc(const Subgraph& subgraph) {
  const DenseGraph dense = subgraph.to_dense();
  const std::vector<uint32_t> order = finish_order(dense);

  // Second pass over in-edges, latest finisher first: each search collects one component.
  std::vector<std::vector<uint32_t>> components;
  std::vector<bool> visited(dense.size(), false);
  std::vector<uint32_t> stack;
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
      for (const DenseGraph::Entry& e : dense.in(node)) {
        if (!visited[e.node]) stack.push_back(e.node);
      }
    }
    std::ranges::sort(component);
    components.push_back(std::move(component));
  }
  // Disjoint sorted lists compare as their first members do (invariant (1)).
  std::ranges::sort(components, {}, [](const std::vector<uint32_t>& c) { return c.front(); });

  std::vector<std::vector<std::string>> result;
  result.reserve(components.size());
  for (const auto& component : components)
    result.push_back(dense.ids_of(component));
  return result;
}

std::vector<std::string> k_core(const Subgraph& subgraph, uint64_t k) {
  const DenseGraph dense = subgraph.to_dense();
  std::vector<uint64_t> degree = dense.degrees();
  std::vector<bool> removed(dense.size(), false);
  // First in, first out; a node may be queued more than once, the removed mark makes the
  // repeats harmless.
  std::vector<uint32_t> queue;
  for (uint32_t i = 0; i < dense.size(); ++i) {
    if (degree[i] < k) queue.push_back(i);
  }
  for (size_t head = 0; head < queue.size(); ++head) {
    const uint32_t u = queue[head];
    if (removed[u]) continue;
    removed[u] = true;
    auto lower = [&](const DenseGraph::Entry& e) {
      // Invariant (2): u's edges are dropped once, so each lowers its other end once.
      --degree[e.node];
      if (degree[e.node] < k && !removed[e.node]) queue.push_back(e.node);
    };
    for (const DenseGraph::Entry& e : dense.out(u))
      lower(e);
    for (const DenseGraph::Entry& e : dense.in(u))
      lower(e);
  }
  std::vector<uint32_t> kept;
  for (uint32_t i = 0; i < dense.size(); ++i) {
    if (!removed[i]) kept.push_back(i);
  }
  return dense.ids_of(kept);
}

}  // namespace korvane
