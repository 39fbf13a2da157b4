// The graph algorithms in the core, without Python or SQL, on a generated graph of
// 100,000 nodes and 1,000,000 distinct weighted edges with a planted community
// structure (the same edge list bench/python_graph_bench.py generates): building the
// dense form, Dijkstra from one source, strongly connected components, the 5-core,
// the modularity of the planted partition, and local-moving community detection.
// Figures: the best and the median of five runs of each, in milliseconds (the best is
// the steadier figure on a shared machine). The Python benchmark sets
// these against igraph and networkx in one process.
// Then the count of a walk's rows past its depth cut (graph/walk_rows.h) under a ceiling
// no bound decides early: on the rings of 2, 3, 5, ..., 19 hung off one node (78 nodes)
// at depth 2^60, against the count it replaced, which stepped the sets of nodes until
// one repeated (9,699,690 depths; one run), and on the graph above from node 0 at depth
// 2^40, against one breadth-first walk of the same adjacency.
//
// Usage: build with -DCMAKE_BUILD_TYPE=Release and run build/bench/graph_bench.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <unordered_set>
#include <vector>

#include "graph/communities.h"
#include "graph/components.h"
#include "graph/dense_graph.h"
#include "graph/shortest_paths.h"
#include "graph/subgraph.h"
#include "graph/walk_rows.h"

namespace {

using korvane::Subgraph;

constexpr uint64_t kNodes = 100'000;
constexpr uint64_t kEdges = 1'000'000;
constexpr uint64_t kCommunity = 100;  // nodes per planted community

// splitmix64: tiny, and the Python benchmark reproduces it bit for bit.
struct SplitMix {
  uint64_t state;
  uint64_t next() {
    uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
};

std::string node_id(uint64_t i) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "n%06llu", static_cast<unsigned long long>(i));
  return buffer;
}

Subgraph generate() {
  Subgraph g;
  SplitMix rng{42};
  std::unordered_set<uint64_t> seen;
  while (seen.size() < kEdges) {
    const uint64_t source = rng.next() % kNodes;
    const uint64_t target = rng.next() % 10 < 8
                                ? source / kCommunity * kCommunity + rng.next() % kCommunity
                                : rng.next() % kNodes;
    const double weight = 1.0 + static_cast<double>(rng.next() % 1000) / 100.0;
    if (source == target || !seen.insert(source * kNodes + target).second) continue;
    g.add_edge(node_id(source), node_id(target), "LINKS", weight, "2024-01-01T00:00:00.000000Z",
               "9999-12-31T23:59:59.999999Z");
  }
  for (uint64_t i = 0; i < kNodes; ++i) {
    g.insert_node(node_id(i), korvane::NodeData{"t", "2024-01-01T00:00:00.000000Z",
                                                "9999-12-31T23:59:59.999999Z"});
  }
  g.prune_to_hydrated();
  return g;
}

struct Figures {
  double best;
  double median;
};

template <class Run>
Figures time_ms(Run run) {
  std::vector<double> times;
  for (int i = 0; i < 5; ++i) {
    const auto start = std::chrono::steady_clock::now();
    run();
    times.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count());
  }
  std::ranges::sort(times);
  return {times[0], times[2]};
}

using Adjacency = std::vector<std::vector<uint32_t>>;
using Wide = unsigned __int128;

// The count replaced: steps the sets of nodes depth by depth until one repeats (Brent's
// cycle finding over the sequence of sets), then finishes by arithmetic.
bool stepped_rows_exceed(const Adjacency& out, uint32_t start, uint64_t max_depth, uint64_t limit) {
  const size_t nodes = out.size();
  Wide rows = 1;
  if (rows > limit) return true;
  std::vector<uint32_t> level = {start};
  std::vector<uint32_t> next;
  std::vector<uint64_t> added_at(nodes, 0);
  std::vector<uint32_t> saved = level;
  uint64_t saved_depth = 0;
  uint64_t span = 1;
  std::vector<Wide> totals = {rows};
  for (uint64_t depth = 1; depth <= max_depth; ++depth) {
    next.clear();
    for (uint32_t node : level) {
      for (uint32_t target : out[node]) {
        if (added_at[target] == depth) continue;
        added_at[target] = depth;
        next.push_back(target);
      }
    }
    if (next.empty()) return false;
    std::sort(next.begin(), next.end());
    rows += next.size();
    if (rows > limit) return true;
    totals.push_back(rows);
    if (depth >= nodes) {
      const Wide left = max_depth - depth;
      if (rows + left > limit) return true;
      if (rows + left * nodes <= limit) return false;
    }
    if (next == saved) {
      const uint64_t period = depth - saved_depth;
      const Wide per_period = totals[period] - totals[0];
      const Wide after = max_depth - saved_depth;
      const auto part = static_cast<size_t>(after % period);
      return totals[0] + after / period * per_period + (totals[part] - totals[0]) > limit;
    }
    if (depth - saved_depth == span) {
      saved = next;
      saved_depth = depth;
      span *= 2;
      totals.assign(1, rows);
    }
    level.swap(next);
  }
  return false;
}

// The rings of the given lengths hung off node 0.
Adjacency hung_rings(const std::vector<uint32_t>& lengths) {
  Adjacency out(1);
  for (uint32_t length : lengths) {
    const auto first = static_cast<uint32_t>(out.size());
    out[0].push_back(first);
    for (uint32_t i = 0; i < length; ++i)
      out.push_back({first + (i + 1) % length});
  }
  return out;
}

// The nodes node 0 reaches, each once.
size_t reach(const Adjacency& out) {
  std::vector<bool> seen(out.size(), false);
  std::vector<uint32_t> queue = {0};
  seen[0] = true;
  for (size_t at = 0; at < queue.size(); ++at) {
    for (uint32_t target : out[queue[at]]) {
      if (seen[target]) continue;
      seen[target] = true;
      queue.push_back(target);
    }
  }
  return queue.size();
}

}  // namespace

int main() {
  const auto start = std::chrono::steady_clock::now();
  const Subgraph g = generate();
  std::printf(
      "generated %zu nodes, %llu edges in %.0f ms\n", g.node_count(),
      static_cast<unsigned long long>(g.edge_count()),
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  korvane::CommunityLabels planted;
  for (uint64_t i = 0; i < kNodes; ++i)
    planted.emplace_back(node_id(i), i / kCommunity);

  size_t sink = 0;
  double q = 0.0;
  auto report = [](const char* name, Figures f) {
    std::printf("%-14s %10.1f %10.1f\n", name, f.best, f.median);
  };
  std::printf("%-14s %10s %10s\n", "operation", "best ms", "median ms");
  report("dense form", time_ms([&] { sink += g.to_dense().out_targets().size(); }));
  report("dijkstra", time_ms([&] { sink += korvane::dijkstra(g, node_id(0)).size(); }));
  report("scc", time_ms([&] { sink += korvane::scc(g).size(); }));
  report("k_core(5)", time_ms([&] { sink += korvane::k_core(g, 5).size(); }));
  report("modularity", time_ms([&] { q = korvane::modularity(g, planted); }));
  korvane::CommunityLabels found;
  report("louvain", time_ms([&] { found = korvane::louvain(g); }));
  std::printf("planted modularity %.6f, louvain's %.6f (%zu)\n", q, korvane::modularity(g, found),
              sink);

  constexpr uint64_t kDeep = uint64_t{1} << 60;
  constexpr uint64_t kGraphDeep = uint64_t{1} << 40;  // its ceiling fits 64 bits
  const auto keep_going = [] { return true; };
  const Adjacency rings = hung_rings({2, 3, 5, 7, 11, 13, 17, 19});
  bool exceeded = false;
  const Figures ours = time_ms([&] {
    exceeded = *korvane::graph::walk_rows_exceed(rings, 0, kDeep, 8 * kDeep, keep_going);
  });
  const auto before_start = std::chrono::steady_clock::now();
  const bool before = stepped_rows_exceed(rings, 0, kDeep, 8 * kDeep);
  const double before_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - before_start)
          .count();
  std::printf(
      "walk rows, rings 2..19: %.3f ms best, %.3f median; the stepped count %.0f ms "
      "(%.0fx); answers %d %d\n",
      ours.best, ours.median, before_ms, before_ms / ours.best, exceeded, before);

  const korvane::DenseGraph dense = korvane::DenseGraph::from(g, korvane::DenseGraph::kOutTargets);
  Adjacency out(dense.size());
  for (uint32_t node = 0; node < dense.size(); ++node) {
    const auto targets = dense.out_targets(node);
    out[node].assign(targets.begin(), targets.end());
  }
  const Figures bfs = time_ms([&] { sink += reach(out); });
  const Figures count = time_ms([&] {
    // One row per node and depth at most: the whole count runs, and answers no.
    exceeded = *korvane::graph::walk_rows_exceed(out, 0, kGraphDeep, (kNodes + 1) * kGraphDeep,
                                                 keep_going);
  });
  std::printf(
      "walk rows, the graph: %.1f ms best, %.1f median; a breadth-first walk %.1f ms "
      "(%.1fx); answer %d (%zu)\n",
      count.best, count.median, bfs.best, count.best / bfs.best, exceeded, sink);
  return 0;
}
