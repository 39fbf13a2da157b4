// Dijkstra over the dense form.
#include "graph/shortest_paths.h"

#include <cmath>
#include <limits>

#include "graph/dense_graph.h"
#include "graph/heap_order.h"
#include "graph/large_array.h"
#include "graph/subgraph.h"

namespace korvane {

namespace {

// A 4-ary min-heap of (distance, node) holding each node at most once: an improved
// distance moves the node's entry up in place (through the slot array) instead of
// adding a stale copy. Against a binary heap with lazy deletion this keeps the heap at
// most one entry per node and pops each reached node exactly once, and a 4-ary node's
// children share a cache line.
class NodeHeap {
 public:
  struct Entry {
    int64_t key;  // total_order_key of the distance
    uint32_t node;
  };

  explicit NodeHeap(uint32_t nodes) : slot_(nodes, kAbsent) {}

  bool empty() const { return entries_.empty(); }
  // The node of the smallest entry. Requires: not empty.
  uint32_t top_node() const { return entries_.front().node; }

  // Holds `node` at `key`: a new entry, or the node's entry moved to a key that must
  // not be above its current one.
  void push_or_lower(int64_t key, uint32_t node) {
    uint32_t hole = slot_[node];
    if (hole == kAbsent) {
      hole = static_cast<uint32_t>(entries_.size());
      entries_.emplace_back();
    }
    sift_up(hole, {key, node});
  }

  // Removes and returns the smallest (key, node).
  Entry pop() {
    const Entry top = entries_.front();
    const Entry last = entries_.back();
    entries_.pop_back();
    if (!entries_.empty()) sift_down(last);
    return top;
  }

 private:
  static constexpr uint32_t kAbsent = UINT32_MAX;
  static constexpr uint32_t kArity = 4;

  // Ties by node, smaller first: equal distances pop in id order.
  static bool before(const Entry& a, const Entry& b) {
    return a.key < b.key || (a.key == b.key && a.node < b.node);
  }

  void place(uint32_t at, const Entry& entry) {
    entries_[at] = entry;
    slot_[entry.node] = at;
  }

  void sift_up(uint32_t hole, const Entry& entry) {
    while (hole > 0) {
      const uint32_t parent = (hole - 1) / kArity;
      if (!before(entry, entries_[parent])) break;
      place(hole, entries_[parent]);
      hole = parent;
    }
    place(hole, entry);
  }

  // Fills the root's hole with `entry`, moving smaller children up.
  void sift_down(const Entry& entry) {
    const auto size = static_cast<uint32_t>(entries_.size());
    uint32_t hole = 0;
    while (true) {
      const uint32_t first = hole * kArity + 1;
      if (first >= size) break;
      const uint32_t end = first + kArity < size ? first + kArity : size;
      uint32_t least = first;
      for (uint32_t c = first + 1; c < end; ++c) {
        if (before(entries_[c], entries_[least])) least = c;
      }
      if (!before(entries_[least], entry)) break;
      place(hole, entries_[least]);
      hole = least;
    }
    place(hole, entry);
  }

  detail::LargeArray<Entry> entries_;
  std::vector<uint32_t> slot_;  // per node, its entry's position, or kAbsent
};

// The distances over a dense form holding the out parts.
PositionDistances dijkstra_on(const DenseGraph& dense, std::string_view start) {
  if (dense.size() == 0) return {};
  const uint32_t source = dense.find(start);
  if (source == DenseGraph::kNoIndex) return {};

  std::vector<double> dist(dense.size(), std::numeric_limits<double>::infinity());
  const std::span<const uint32_t> targets = dense.out_targets();
  const std::span<const double> weights = dense.out_weights();
  const std::span<const uint32_t> offsets = dense.out_offsets();
  NodeHeap heap(dense.size());
  dist[source] = 0.0;
  heap.push_or_lower(detail::total_order_key(0.0), source);
  uint32_t reached = 0;
  while (!heap.empty()) {
    const NodeHeap::Entry top = heap.pop();
    ++reached;
    // The next node's edges sit at an unrelated place in the arrays: start fetching them
    // while this node's are relaxed (a relaxation may still change the top; it is a hint).
    if (!heap.empty()) {
      const uint32_t next = offsets[heap.top_node()];
      __builtin_prefetch(targets.data() + next);
      __builtin_prefetch(weights.data() + next);
    }
    // A popped node's distance is final: every later path adds a weight that is not
    // negative to a distance that is not smaller, so it never relaxes again.
    const double d = dist[top.node];
    for (uint32_t p = offsets[top.node]; p < offsets[top.node + 1]; ++p) {
      const uint32_t v = targets[p];
      const double t = weights[p] + d;
      if (dist[v] > t) {  // strict, invariant (2); a NaN t never qualifies
        dist[v] = t;
        heap.push_or_lower(detail::total_order_key(t), v);
      }
    }
  }

  PositionDistances result;
  result.reserve(reached);
  for (uint32_t i = 0; i < dense.size(); ++i) {
    if (std::isfinite(dist[i])) result.push_back({i, dist[i]});
  }
  return result;
}

}  // namespace

PositionDistances dijkstra_positions(const Subgraph& subgraph, std::string_view start) {
  return dijkstra_on(DenseGraph::from(subgraph, DenseGraph::kOutTargets | DenseGraph::kOutWeights),
                     start);
}

Distances dijkstra(const Subgraph& subgraph, std::string_view start) {
  const DenseGraph dense =
      DenseGraph::from(subgraph, DenseGraph::kOutTargets | DenseGraph::kOutWeights);
  Distances result;
  for (const auto& [position, distance] : dijkstra_on(dense, start))
    result.emplace_back(dense.id(position), distance);
  return result;
}

}  // namespace korvane
