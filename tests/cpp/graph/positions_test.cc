// The algorithms' position forms: each names the same nodes as its id form, a position
// being the node's place in the subgraph's id order (byte order, so "10" < "9" < "B" <
// "a"), lone nodes included.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "graph/communities.h"
#include "graph/components.h"
#include "graph/shortest_paths.h"
#include "support/graph_fixture.h"

namespace korvane {
namespace {

using testing::make_graph;

TEST(Positions, NameTheNodesOfTheIdForms) {
  // B, a, 10 and 9 form a cycle, zz only feeds into it, and "0" and lone have no edges. Since "0"
  // sorts first, leaving lone nodes out of the numbering would shift the other positions.
  const Subgraph g = make_graph({{"B", "a", 1.0},
                                 {"a", "10", 2.0},
                                 {"10", "9", 0.5},
                                 {"9", "B", 1.0},
                                 {"a", "B", 4.0},
                                 {"zz", "a", 3.0}},
                                {"lone", "0"});
  std::vector<std::string> ids;
  for (const auto& [id, node] : g.nodes())
    ids.push_back(id);
  // Later checks translate positions through ids, so a wrong order here ends the test.
  ASSERT_EQ(ids, (std::vector<std::string>{"0", "10", "9", "B", "a", "lone", "zz"}));
  auto named = [&](const std::vector<uint32_t>& positions) {
    std::vector<std::string> out;
    for (uint32_t p : positions)
      out.push_back(ids.at(p));
    return out;
  };

  // These starts cover a cycle member, a node nothing points to, an isolated node and an id not in
  // the graph.
  for (const char* start : {"B", "zz", "lone", "absent"}) {
    SCOPED_TRACE(start);
    Distances by_position;
    for (const auto& [position, distance] : dijkstra_positions(g, start))
      by_position.emplace_back(ids.at(position), distance);
    EXPECT_EQ(by_position, dijkstra(g, start));
  }
  // Literal distances catch an error shared by both forms: B to a is 1, plus 2 gives 10 at 3, plus
  // 0.5 gives 9 at 3.5.
  EXPECT_EQ(dijkstra(g, "B"), (Distances{{"10", 3.0}, {"9", 3.5}, {"B", 0.0}, {"a", 1.0}}));

  std::vector<std::vector<std::string>> components;
  for (const auto& component : scc_positions(g))
    components.push_back(named(component));
  EXPECT_EQ(components, scc(g));
  EXPECT_EQ(components.front(), (std::vector<std::string>{"0"}));

  for (uint64_t k : {0, 2, 3, 4}) {
    SCOPED_TRACE(k);
    EXPECT_EQ(named(k_core_positions(g, k)), k_core(g, k));
  }

  const std::vector<uint64_t> labels = louvain_positions(g);
  CommunityLabels by_position;
  // Labels carry no positions of their own; the index is the position, so a missing entry makes
  // the comparison fail.
  for (size_t i = 0; i < labels.size(); ++i)
    by_position.emplace_back(ids.at(i), labels[i]);
  EXPECT_EQ(by_position, louvain(g));
}

}  // namespace
}  // namespace korvane
