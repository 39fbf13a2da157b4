// The count of the recursive walk's rows against the walk itself, depth by depth: on
// seeded random graphs (cycles of every length, self-loops, dead ends), for depths well
// past the point where the sets repeat and ceilings at either side of the true count; and
// the counts near 2^64 a deep walk reaches.
#include "graph/walk_rows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace korvane::graph {
namespace {

using korvane::testing::kU64Max;

using Adjacency = std::vector<std::vector<uint32_t>>;

// The rows of the walk from node 0, one per node and depth, up to each depth in turn:
// rows[d] counts depths 0..d.
std::vector<uint64_t> rows_by_depth(const Adjacency& out, uint64_t max_depth) {
  std::set<uint32_t> level = {0};
  std::vector<uint64_t> rows = {1};
  for (uint64_t depth = 1; depth <= max_depth; ++depth) {
    std::set<uint32_t> next;
    for (uint32_t node : level)
      next.insert(out[node].begin(), out[node].end());
    rows.push_back(rows.back() + next.size());
    level = std::move(next);
  }
  return rows;
}

Adjacency random_graph(std::mt19937& random, uint32_t nodes, int edges) {
  std::uniform_int_distribution<uint32_t> node(0, nodes - 1);
  Adjacency out(nodes);
  for (int i = 0; i < edges; ++i)
    out[node(random)].push_back(node(random));
  for (auto& targets : out) {
    std::sort(targets.begin(), targets.end());
    targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
  }
  return out;
}

TEST(WalkRows, TheCountMatchesTheWalkAtEveryDepthAndCeiling) {
  std::mt19937 random(5);
  constexpr uint64_t kDeepest = 160;
  for (int graph = 0; graph < 60; ++graph) {
    const auto nodes = static_cast<uint32_t>(2 + graph % 11);
    const Adjacency out = random_graph(random, nodes, static_cast<int>(nodes) + graph % 7);
    const std::vector<uint64_t> rows = rows_by_depth(out, kDeepest);
    for (uint64_t depth = 0; depth <= kDeepest; depth += 1 + depth / 8) {
      const uint64_t count = rows[depth];
      for (uint64_t limit : {count - 1, count, count + 1, count / 2, uint64_t{0}}) {
        EXPECT_EQ(walk_rows_exceed(out, 0, depth, limit), count > limit)
            << "graph " << graph << " depth " << depth << " limit " << limit;
      }
    }
  }
}

// Cycles of 2, 3, 5 and 7 hung off the start: the sets repeat only every 210 depths, and
// a dead end off each.
TEST(WalkRows, CoprimeCyclesRepeatLateAndAreCountedExactly) {
  Adjacency out(1);
  for (uint32_t length : {2u, 3u, 5u, 7u}) {
    // 0 -> first -> ... -> last -> 0, and last -> a dead end.
    const auto first = static_cast<uint32_t>(out.size());
    const uint32_t last = first + length - 2;
    out[0].push_back(first);
    for (uint32_t node = first; node < last; ++node)
      out.push_back({node + 1});
    out.push_back({0, last + 1});
    out.push_back({});
  }
  const std::vector<uint64_t> rows = rows_by_depth(out, 1000);
  for (uint64_t depth :
       {uint64_t{209}, uint64_t{210}, uint64_t{211}, uint64_t{433}, uint64_t{1000}}) {
    EXPECT_TRUE(walk_rows_exceed(out, 0, depth, rows[depth] - 1)) << depth;
    EXPECT_FALSE(walk_rows_exceed(out, 0, depth, rows[depth])) << depth;
  }
}

TEST(WalkRows, CountsNearTwoToTheSixtyFourAreExact) {
  const Adjacency two = {{1}, {0}};                         // one row per depth
  const Adjacency pair = {{1, 2}, {0}, {0}};                // 1, 2, 1, 2, ... rows
  const Adjacency chain = {{1}, {2}, {3}, {}};              // four rows, whatever the depth
  EXPECT_TRUE(walk_rows_exceed(two, 0, kU64Max, kU64Max));  // 2^64 rows
  EXPECT_FALSE(walk_rows_exceed(two, 0, kU64Max - 1, kU64Max));
  EXPECT_TRUE(walk_rows_exceed(two, 0, kU64Max - 1, kU64Max - 1));
  // Depths 0..2k hold 1 + 3k rows.
  constexpr uint64_t kHalf = kU64Max / 4;
  EXPECT_FALSE(walk_rows_exceed(pair, 0, 2 * kHalf, 1 + 3 * kHalf));
  EXPECT_TRUE(walk_rows_exceed(pair, 0, 2 * kHalf, 3 * kHalf));
  EXPECT_FALSE(walk_rows_exceed(chain, 0, kU64Max, 4));
  EXPECT_TRUE(walk_rows_exceed(chain, 0, kU64Max, 3));
}

}  // namespace
}  // namespace korvane::graph
