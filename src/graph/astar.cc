// A* over the subgraph's own lists, keyed by string number: the lists are found by
// number, so no text is compared except to break a tie of priorities.
#include "graph/astar.h"

#include <algorithm>
#include <limits>

#include "graph/heap_order.h"
#include "graph/large_array.h"
#include "graph/subgraph.h"

namespace korvane {

namespace {

constexpr uint32_t kNone = UINT32_MAX;

// The search's name for every node: its string number, or, for a start that was never
// interned (a node without edges), the number one past the table.
class Keys {
 public:
  Keys(const Subgraph& subgraph, std::string_view start, std::string_view goal)
      : subgraph_(subgraph), start_text_(start) {
    const auto past = static_cast<uint32_t>(subgraph.string_count());
    start_ = subgraph.number_of(start);
    if (start_ == Subgraph::kNoNumber) start_ = past;
    goal_ = start == goal ? start_ : subgraph.number_of(goal);
    // A goal without edges that is not the start: a key no edge leads to.
    if (goal_ == Subgraph::kNoNumber) goal_ = past + 1;
  }
  uint32_t start() const { return start_; }
  uint32_t goal() const { return goal_; }
  uint32_t count() const { return static_cast<uint32_t>(subgraph_.string_count()) + 2; }
  std::string_view text(uint32_t key) const {
    return key < subgraph_.string_count() ? std::string_view(subgraph_.string_at(key))
                                          : start_text_;
  }

 private:
  const Subgraph& subgraph_;
  std::string_view start_text_;
  uint32_t start_ = kNone;
  uint32_t goal_ = kNone;
};

struct HeapEntry {
  int64_t key;  // total_order_key of the priority
  uint32_t node;
};

std::vector<std::string> reconstruct_path(const Keys& keys, std::span<const uint32_t> came_from,
                                          uint32_t goal, size_t node_count) {
  std::vector<uint32_t> backwards{goal};
  // The guard against a cycle of predecessors; one built by strict relaxation has none.
  while (came_from[backwards.back()] != kNone && backwards.size() <= node_count) {
    backwards.push_back(came_from[backwards.back()]);
  }
  std::vector<std::string> path;
  path.reserve(backwards.size());
  for (auto it = backwards.rbegin(); it != backwards.rend(); ++it) {
    path.emplace_back(keys.text(*it));
  }
  return path;
}

}  // namespace

std::optional<AstarPath> astar(const Subgraph& subgraph, std::string_view start,
                               std::string_view goal, AstarHeuristic* heuristic) {
  if (!subgraph.contains(start) || !subgraph.contains(goal)) return std::nullopt;
  const Keys keys(subgraph, start, goal);
  auto h = [&](uint32_t node) {
    return heuristic ? heuristic->estimate(keys.text(node), goal) : 0.0;
  };
  // The heap's top is the smallest (priority, id); std::push_heap keeps the largest on top.
  auto later = [&](const HeapEntry& a, const HeapEntry& b) {
    if (a.key != b.key) return a.key > b.key;
    return keys.text(a.node) > keys.text(b.node);
  };

  detail::LargeArray<double> cost(keys.count(), std::numeric_limits<double>::infinity());
  detail::LargeArray<uint32_t> came_from(keys.count(), kNone);
  detail::LargeArray<HeapEntry> heap;
  cost[keys.start()] = 0.0;
  heap.push_back({detail::total_order_key(h(keys.start())), keys.start()});
  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end(), later);
    const HeapEntry top = heap.back();
    heap.pop_back();
    const uint32_t u = top.node;
    const double c = cost[u];
    if (u == keys.goal()) {
      return AstarPath{c, reconstruct_path(keys, came_from, u, subgraph.node_count())};
    }
    const double priority = detail::from_total_order_key(top.key);
    if (priority > (heuristic ? c + h(u) : c)) continue;  // stale
    for (const InternedEdge& e : subgraph.out_edges_of(u)) {
      const uint32_t v = e.other;
      const double t = e.weight + c;
      if (!(cost[v] > t)) continue;             // strict, invariant (2)
      if (v != keys.start()) came_from[v] = u;  // invariant (3)
      cost[v] = t;
      heap.push_back({detail::total_order_key(heuristic ? t + h(v) : t), v});
      std::push_heap(heap.begin(), heap.end(), later);
    }
  }
  return std::nullopt;
}

}  // namespace korvane
