// The count of the recursive walk's rows against the walk itself: the plain count steps
// the sets of nodes depth by depth until a set repeats, from where the rows are
// arithmetic, so it is exact at any depth on small graphs. Seeded random graphs (cycles
// of every length, self-loops, dead ends) and random rings with nodes off the cycles fed
// by several of them, rings whose union at one node has an lcm period, depths up to 2^64 - 1
// and ceilings at either side of the true count; the rings of 2, 3, 5, ..., 19 hung off
// one node; the counts near 2^64; and a count stopped by its caller.
#include "graph/walk_rows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace korvane::graph {
namespace {

using korvane::testing::expect_ok;
using korvane::testing::kU64Max;

using Adjacency = std::vector<std::vector<uint32_t>>;
using Wide = unsigned __int128;

constexpr auto never_stop = [] { return true; };

// The walk's rows from node 0 up to any depth, by the plain count: the sets of nodes
// stepped one depth at a time until one repeats (or the walk ends).
class PlainCount {
 public:
  explicit PlainCount(const Adjacency& out) {
    std::vector<uint32_t> level = {0};
    std::map<std::vector<uint32_t>, uint64_t> seen;
    before_ = {0};
    for (uint64_t depth = 0;; ++depth) {
      if (level.empty()) {
        ended_ = depth;
        return;
      }
      if (auto [at, fresh] = seen.emplace(level, depth); !fresh) {
        loop_from_ = at->second;
        loop_ = depth - at->second;
        return;
      }
      before_.push_back(before_.back() + level.size());
      std::vector<uint32_t> next;
      for (uint32_t node : level)
        next.insert(next.end(), out[node].begin(), out[node].end());
      std::sort(next.begin(), next.end());
      next.erase(std::unique(next.begin(), next.end()), next.end());
      level = std::move(next);
    }
  }

  // Rows of depths 0..depth.
  Wide rows(uint64_t depth) const {
    if (depth < before_.size() - 1) return before_[depth + 1];
    if (loop_ == 0) return before_.back();  // the walk ended at ended_
    const Wide count = Wide{depth} - loop_from_ + 1;
    const Wide per_loop = before_[loop_from_ + loop_] - before_[loop_from_];
    const auto rest = static_cast<uint64_t>(count % loop_);
    return before_[loop_from_] + count / loop_ * per_loop +
           (before_[loop_from_ + rest] - before_[loop_from_]);
  }

 private:
  std::vector<Wide> before_;  // before_[d]: rows of the depths below d
  uint64_t loop_from_ = 0;    // the sets repeat from this depth on...
  uint64_t loop_ = 0;         // ...every loop_ depths (0: the walk ended)
  uint64_t ended_ = 0;
};

std::string text(Wide value) {
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  } while (value != 0);
  return digits;
}

// Whether the count agrees with the plain one at each depth, for ceilings at either side
// of the rows (from depth 64 on, also one above and well below them).
void expect_counts_match(const Adjacency& out, const std::string& name,
                         const std::vector<uint64_t>& depths) {
  const PlainCount plain(out);
  for (uint64_t depth : depths) {
    const Wide rows = plain.rows(depth);
    std::vector<Wide> near = {rows - 1, rows};
    if (depth >= 64) near.insert(near.end(), {0, rows / 2, rows + 1});
    std::vector<uint64_t> limits;
    for (Wide limit : near)
      limits.push_back(limit > kU64Max ? kU64Max : static_cast<uint64_t>(limit));
    for (uint64_t limit : limits) {
      EXPECT_EQ(expect_ok(walk_rows_exceed(out, 0, depth, limit, never_stop)), rows > limit)
          << name << " depth " << depth << " limit " << limit << " rows " << text(rows);
    }
  }
}

std::vector<uint64_t> depths_to_check() {
  std::vector<uint64_t> depths;
  for (uint64_t depth = 0; depth <= 36; ++depth)
    depths.push_back(depth);
  for (uint64_t depth :
       {uint64_t{97}, uint64_t{160}, uint64_t{421}, uint64_t{1000}, uint64_t{12'345},
        (uint64_t{1} << 40) + 3, uint64_t{1} << 63, kU64Max - 1, kU64Max}) {
    depths.push_back(depth);
  }
  return depths;
}

Adjacency random_graph(std::mt19937& random, uint32_t nodes, uint32_t edges) {
  std::uniform_int_distribution<uint32_t> node(0, nodes - 1);
  Adjacency out(nodes);
  for (uint32_t i = 0; i < edges; ++i)
    out[node(random)].push_back(node(random));
  for (auto& targets : out) {
    std::sort(targets.begin(), targets.end());
    targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
  }
  return out;
}

// Rings of random lengths (1 is a self-loop) entered from node 0 at random nodes, a few
// edges between them, and nodes off the cycles each fed by random ring nodes and
// earlier such nodes: unions of several periods, shifted by the paths between them.
Adjacency random_rings(std::mt19937& random) {
  const auto pick = [&](uint32_t below) {
    return std::uniform_int_distribution<uint32_t>(0, below - 1)(random);
  };
  Adjacency out(1);
  const uint32_t ring_count = 1 + pick(4);
  for (uint32_t ring = 0; ring < ring_count; ++ring) {
    const auto first = static_cast<uint32_t>(out.size());
    const uint32_t length = 1 + pick(9);
    for (uint32_t i = 0; i < length; ++i)
      out.push_back({first + (i + 1) % length});
    for (uint32_t entry = pick(2); entry < 2; ++entry)
      out[0].push_back(first + pick(length));
  }
  const auto on_rings = static_cast<uint32_t>(out.size());
  for (uint32_t extra = pick(3); extra > 0; --extra)
    out[1 + pick(on_rings - 1)].push_back(1 + pick(on_rings - 1));
  const uint32_t off = 1 + pick(6);
  for (uint32_t i = 0; i < off; ++i) {
    const auto node = static_cast<uint32_t>(out.size());
    out.emplace_back();
    for (uint32_t feeds = 1 + pick(3); feeds > 0; --feeds) {
      const uint32_t from = pick(2) == 0 && node > on_rings ? on_rings + pick(node - on_rings)
                                                            : 1 + pick(on_rings - 1);
      out[from].push_back(node);
    }
  }
  for (auto& targets : out) {
    std::sort(targets.begin(), targets.end());
    targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
  }
  return out;
}

// Rings of the given lengths hung off node 0 (0 -> a ring's first node); with `into`,
// each ring's last node also leads to one node off the cycles, followed by a path of
// `into` - 1 more nodes.
Adjacency rings(const std::vector<uint32_t>& lengths, uint32_t into) {
  Adjacency out(1);
  std::vector<uint32_t> lasts;
  for (uint32_t length : lengths) {
    const auto first = static_cast<uint32_t>(out.size());
    out[0].push_back(first);
    for (uint32_t i = 0; i + 1 < length; ++i)
      out.push_back({first + i + 1});
    out.push_back({first});
    lasts.push_back(first + length - 1);
  }
  if (into == 0) return out;
  const auto sink = static_cast<uint32_t>(out.size());
  for (uint32_t last : lasts)
    out[last].push_back(sink);
  for (uint32_t i = 0; i < into; ++i)
    out.push_back(i + 1 < into ? std::vector<uint32_t>{sink + i + 1} : std::vector<uint32_t>{});
  return out;
}

TEST(WalkRows, TheCountMatchesThePlainCountOnRandomGraphsAtAnyDepth) {
  std::mt19937 random(5);
  const std::vector<uint64_t> depths = depths_to_check();
  for (int graph = 0; graph < 50; ++graph) {
    const auto nodes = static_cast<uint32_t>(2 + graph % 19);
    // From sparse (mostly paths and a few long cycles) to dense (period 1 soon).
    const auto edges = static_cast<uint32_t>(nodes * (6 + graph % 11) / 8);
    expect_counts_match(random_graph(random, nodes, edges), "graph " + std::to_string(graph),
                        depths);
    expect_counts_match(random_rings(random), "rings " + std::to_string(graph), depths);
  }
}

// Nodes off the cycles that several components feed: coprime rings into one node (lcm
// 210), rings of 6, 10 and 15 (no period divides another; lcm 30), rings whose periods
// divide one another (absorbed: 4 and 8, 3 and 9), a ring fed twice at two phases, and
// paths after the union, which shift it.
TEST(WalkRows, UnionsOfSeveralPeriodsAreCountedExactly) {
  struct Case {
    std::string name;
    Adjacency out;
  };
  std::vector<Case> cases = {
      {"coprime into one", rings({2, 3, 5, 7}, 1)},
      {"coprime into a path", rings({2, 3, 5, 7}, 4)},
      {"6 10 15 into a path", rings({6, 10, 15}, 3)},
      {"dividing periods", rings({4, 8, 3, 9}, 2)},
      {"one ring twice", rings({5, 5, 7}, 2)},
  };
  // Two entries into one ring of 6, at phases 0 and 3 (its nodes then repeat every 3),
  // and a ring of 4 beside it, both into a path.
  Adjacency twice = rings({6, 4}, 2);
  twice[0].push_back(4);  // the ring of 6 is nodes 1..6; node 4 is entered at depth 1 too
  cases.push_back({"two phases of one ring", twice});
  const std::vector<uint64_t> depths = depths_to_check();
  for (const Case& c : cases)
    expect_counts_match(c.out, c.name, depths);
}

// The rings of 2, 3, 5, ..., 19 hung off one node (78 nodes): each ring holds one row at
// every depth past 0, so depths 0..d hold 1 + 8d rows; the sets repeat only every
// 9,699,690 depths, which a count that waits for them takes seconds to find.
TEST(WalkRows, CoprimeRingsAreCountedWithoutWaitingForTheSetsToRepeat) {
  const Adjacency out = rings({2, 3, 5, 7, 11, 13, 17, 19}, 0);
  ASSERT_EQ(out.size(), 78u);
  for (uint64_t depth :
       {uint64_t{100}, uint64_t{9'699'690}, uint64_t{1} << 40, (kU64Max - 1) / 8}) {
    const uint64_t rows = 1 + 8 * depth;
    EXPECT_TRUE(expect_ok(walk_rows_exceed(out, 0, depth, rows - 1, never_stop))) << depth;
    EXPECT_FALSE(expect_ok(walk_rows_exceed(out, 0, depth, rows, never_stop))) << depth;
  }
}

TEST(WalkRows, CountsNearTwoToTheSixtyFourAreExact) {
  const Adjacency two = {{1}, {0}};             // one row per depth
  const Adjacency pair = {{1, 2}, {0}, {0}};    // 1, 2, 1, 2, ... rows
  const Adjacency chain = {{1}, {2}, {3}, {}};  // four rows, whatever the depth
  const auto exceeds = [](const Adjacency& out, uint64_t depth, uint64_t limit) {
    return expect_ok(walk_rows_exceed(out, 0, depth, limit, never_stop));
  };
  EXPECT_TRUE(exceeds(two, kU64Max, kU64Max));  // 2^64 rows
  EXPECT_FALSE(exceeds(two, kU64Max - 1, kU64Max));
  EXPECT_TRUE(exceeds(two, kU64Max - 1, kU64Max - 1));
  // Depths 0..2k hold 1 + 3k rows.
  constexpr uint64_t kHalf = kU64Max / 4;
  EXPECT_FALSE(exceeds(pair, 2 * kHalf, 1 + 3 * kHalf));
  EXPECT_TRUE(exceeds(pair, 2 * kHalf, 3 * kHalf));
  EXPECT_FALSE(exceeds(chain, kU64Max, 4));
  EXPECT_TRUE(exceeds(chain, kU64Max, 3));
}

// Rings of the primes to 23 into one node: its depths have period 223,092,870, and a
// ceiling between the bounds of its union leaves the count to walk that lap. The caller
// stops it at the first look.
TEST(WalkRows, ACountTheCallerStopsAnswersInterrupted) {
  const Adjacency out = rings({2, 3, 5, 7, 11, 13, 17, 19, 23}, 1);
  const uint64_t depth = uint64_t{1} << 40;
  // 1 + 9 rows a depth from the rings, and the sink at between half and all depths.
  const uint64_t limit = 1 + 9 * depth + depth / 10 * 7;
  int looks = 0;
  auto stopped = walk_rows_exceed(out, 0, depth, limit, [&] {
    ++looks;
    return false;
  });
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().message(), "engine: the count of the walk's rows was interrupted");
  EXPECT_EQ(looks, 1);
}

}  // namespace
}  // namespace korvane::graph
