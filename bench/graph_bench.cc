// The graph algorithms in the core, without Python or SQL, on a generated graph of
// 100,000 nodes and 1,000,000 distinct weighted edges with a planted community
// structure (the same edge list bench/python_graph_bench.py generates): building the
// dense form, Dijkstra from one source, strongly connected components, the 5-core,
// the modularity of the planted partition, and local-moving community detection.
// Figures: the best and the median of five runs of each, in milliseconds (the best is
// the steadier figure on a shared machine). The Python benchmark sets
// these against igraph and networkx in one process.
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
  return 0;
}
