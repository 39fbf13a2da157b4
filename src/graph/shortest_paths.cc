// Dijkstra over the dense form.
#include "graph/shortest_paths.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "graph/dense_graph.h"
#include "graph/heap_order.h"
#include "graph/large_array.h"
#include "graph/subgraph.h"

namespace korvane {

namespace {

struct HeapEntry {
  int64_t key;  // total_order_key of the distance
  uint32_t node;
};

// std::push_heap builds a max-heap: "greater" puts the smallest (key, node) on top.
bool later(const HeapEntry& a, const HeapEntry& b) {
  return a.key != b.key ? a.key > b.key : a.node > b.node;
}

}  // namespace

Distances dijkstra(const Subgraph& subgraph, std::string_view start) {
  const DenseGraph dense =
      DenseGraph::from(subgraph, DenseGraph::kOutTargets | DenseGraph::kOutWeights);
  if (dense.size() == 0) return {};
  const uint32_t source = dense.find(start);
  if (source == DenseGraph::kNoIndex) return {};

  std::vector<double> dist(dense.size(), std::numeric_limits<double>::infinity());
  const std::span<const uint32_t> targets = dense.out_targets();
  const std::span<const double> weights = dense.out_weights();
  detail::LargeArray<HeapEntry> heap;
  dist[source] = 0.0;
  heap.push_back({detail::total_order_key(0.0), source});
  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end(), later);
    const HeapEntry top = heap.back();
    heap.pop_back();
    const double d = detail::from_total_order_key(top.key);
    if (d > dist[top.node]) continue;  // stale: the node was improved after this push
    for (uint32_t p = dense.out_begin(top.node); p < dense.out_end(top.node); ++p) {
      const uint32_t v = targets[p];
      const double t = weights[p] + d;
      if (dist[v] > t) {  // strict, invariant (2); a NaN t never qualifies
        dist[v] = t;
        heap.push_back({detail::total_order_key(t), v});
        std::push_heap(heap.begin(), heap.end(), later);
      }
    }
  }

  Distances result;
  for (uint32_t i = 0; i < dense.size(); ++i) {
    if (std::isfinite(dist[i])) result.emplace_back(std::string(dense.id(i)), dist[i]);
  }
  return result;
}

}  // namespace korvane
