// MaterializedState: the identity key, the empty state, and ChainCheck::compare.
#include "temporal/materialized_state.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvane {
namespace {

// Checks the edge key, the empty state and the comparison of a composed state with a folded one,
// all on values built in memory without a database. Small builders fill in fixed defaults, so two
// values differ only where a test makes them differ. The comparison tests pass two such states to
// ChainCheck::compare and read back the counts, the disagreeing ids and keys, and the truncated
// flag. The edge keys it reports end in valid_to, which edge_belief_key leaves out.
EdgeBelief edge(std::string source, std::string target, std::string valid_to = "9999",
                std::string branch = "main") {
  return EdgeBelief{std::move(source),   std::move(target), "rel", "2024",
                    std::move(valid_to), std::move(branch)};
}

// Fields other than id and title keep their defaults, so two nodes built from the same arguments
// agree, and neither has an embedding model.
NodeAttributes node(std::string id, std::string title = "t") {
  NodeAttributes n;
  n.id = std::move(id);
  n.title = std::move(title);
  return n;
}

// Builds on the empty state, so seq_anchor stays 0 until a test sets it. Both vectors are taken by
// value and emptied by moves, which leaves the caller's own copies usable again.
MaterializedState state_of(std::vector<NodeAttributes> nodes, std::vector<EdgeBelief> edges) {
  MaterializedState state = MaterializedState::empty("2024-06-01T00:00:00.000000Z");
  for (NodeAttributes& n : nodes) {
    // The key is copied out first because n itself is moved into the map in the next statement.
    std::string id = n.id;
    state.concepts.emplace(std::move(id), std::move(n));
  }
  state.edges = std::move(edges);
  return state;
}

TEST(EdgeBeliefKey, JoinsFieldsWithoutEscapingAndLeavesValidToOut) {
  const EdgeBelief plain{"a", "b", "rel", "2024-01-01T00:00:00.000000Z", "x", "main"};
  EXPECT_EQ(edge_belief_key(plain), "a|b|rel|2024-01-01T00:00:00.000000Z|main");
  // A "|" inside a field is not told apart from the separator.
  const EdgeBelief left{"a|b", "c", "t", "v", "end1", "main"};
  const EdgeBelief right{"a", "b|c", "t", "v", "end2", "main"};
  // Both join to "a|b|c|t|v|main"; the differing end1 and end2 play no part.
  EXPECT_EQ(edge_belief_key(left), edge_belief_key(right));
}

TEST(MaterializedState, EmptyHoldsOnlyTheInstant) {
  const MaterializedState state = MaterializedState::empty("2024-06-01T00:00:00.000000Z");
  EXPECT_EQ(state.timestamp, "2024-06-01T00:00:00.000000Z");
  EXPECT_EQ(state.seq_anchor, 0);
  EXPECT_TRUE(state.concepts.empty());
  EXPECT_TRUE(state.edges.empty());
  EXPECT_FALSE(state.predates_recorded_history);
}

TEST(ChainCheck, ComparesConceptsByTitleContentAndModelOnly) {
  struct Case {
    const char* name;
    NodeAttributes composed;
    NodeAttributes folded;
    bool disagree;
  };
  // Each variant changes one field of this base, so a failing case names the field responsible.
  NodeAttributes base = node("c");
  NodeAttributes other_extra = base;
  other_extra.extra = R"({"k":1})";
  NodeAttributes other_title = base;
  other_title.title = "u";
  NodeAttributes other_content = base;
  other_content.content = "body";
  NodeAttributes with_model = base;
  with_model.embedding_model = "m";
  NodeAttributes other_model = base;
  other_model.embedding_model = "n";
  const Case cases[] = {
      {"identical", base, base, false},
      {"extra is not compared", base, other_extra, false},
      {"title", base, other_title, true},
      {"content", base, other_content, true},
      {"absent model against present", base, with_model, true},
      {"two models", with_model, other_model, true},
      {"same model", with_model, with_model, false},
  };
  for (const Case& c : cases) {
    // Both sides hold the same single id, so a case can yield one disagreement at most.
    const ChainCheck check =
        ChainCheck::compare("ts", state_of({c.composed}, {}), state_of({c.folded}, {}));
    EXPECT_EQ(check.diverged(), c.disagree) << c.name;
    EXPECT_EQ(check.concept_disagreements.size(), c.disagree ? 1u : 0u) << c.name;
    EXPECT_FALSE(check.truncated) << c.name;
  }
}

TEST(ChainCheck, ReportsCountsAnchorsAndEdgeKeys) {
  MaterializedState composed = state_of({node("a"), node("only-composed")},
                                        {edge("a", "b"), edge("a", "c", "2025"), edge("a", "d")});
  // The anchors are set to different values to show that both are carried through to the result.
  composed.seq_anchor = 10;
  MaterializedState folded = state_of(
      {node("a")}, {edge("a", "b"), edge("a", "c", "2026"), edge("a", "d"), edge("a", "d")});
  folded.seq_anchor = 12;
  const ChainCheck check = ChainCheck::compare("2024-06-01T00:00:00.000000Z", composed, folded);
  EXPECT_EQ(check.timestamp, "2024-06-01T00:00:00.000000Z");
  EXPECT_EQ(check.composed_anchor, 10);  // reported, never compared
  EXPECT_EQ(check.folded_anchor, 12);
  EXPECT_EQ(check.composed_concepts, 2u);
  EXPECT_EQ(check.folded_concepts, 1u);
  EXPECT_EQ(check.composed_edges, 3u);
  // Four edges go in, but the two from a to d share one key, so 3 are counted and the repeat is
  // not a disagreement.
  EXPECT_EQ(check.folded_edges, 3u);  // distinct comparison keys
  // The concept "a" is equal on both sides, so only the id missing from the folded state is
  // listed.
  EXPECT_EQ(check.concept_disagreements, std::vector<std::string>{"only-composed"});
  // A valid_to that differs yields one key from each side, in byte order.
  EXPECT_EQ(check.edge_disagreements,
            (std::vector<std::string>{"a|c|rel|2024|main|2025", "a|c|rel|2024|main|2026"}));
  EXPECT_FALSE(check.truncated);
}

TEST(ChainCheck, KeepsTheFirst32DisagreementsAndFlagsTheRest) {
  std::vector<NodeAttributes> nodes;
  std::vector<EdgeBelief> edges;
  // Counts down so that the edges go in last key first; finding c00 at the front then shows that
  // the result is sorted, not kept in input order.
  for (int i = 39; i >= 0; --i) {
    char id[8];
    // Zero padding makes text order match numeric order, and "c39" with its terminator fits the
    // eight bytes.
    std::snprintf(id, sizeof id, "c%02d", i);
    nodes.push_back(node(id));
    edges.push_back(edge(id, "x"));
  }
  const MaterializedState full = state_of(nodes, {});
  const MaterializedState none = state_of({}, {});
  // Here the composed side is the empty one, while the edge check below empties the folded side,
  // so rows missing from either side are covered.
  const ChainCheck concepts = ChainCheck::compare("ts", none, full);
  // An ASSERT, since front() and back() on an empty vector would be undefined. Of the 40 ids, c00
  // to c31 are kept and c32 to c39 only set the flag.
  ASSERT_EQ(concepts.concept_disagreements.size(), kChainCheckSampleLimit);
  EXPECT_EQ(concepts.concept_disagreements.front(), "c00");
  EXPECT_EQ(concepts.concept_disagreements.back(), "c31");
  EXPECT_TRUE(concepts.truncated);

  const ChainCheck edge_check = ChainCheck::compare("ts", state_of({}, edges), none);
  ASSERT_EQ(edge_check.edge_disagreements.size(), kChainCheckSampleLimit);
  EXPECT_EQ(edge_check.edge_disagreements.front(), "c00|x|rel|2024|main|9999");
  EXPECT_EQ(edge_check.edge_disagreements.back(), "c31|x|rel|2024|main|9999");
  EXPECT_TRUE(edge_check.truncated);
  // Neither state has concepts, so the truncated flag here comes from the edges alone.
  EXPECT_TRUE(edge_check.concept_disagreements.empty());
}

TEST(ChainCheck, OrdersEdgeKeysAsJoinedText) {
  // Field by field "a" sorts before "a!" (a prefix), but as joined text "a!|z..." sorts
  // before "a|z..." ('!' < '|'): the disagreements are ordered as text.
  const MaterializedState left = state_of({}, {edge("a", "z"), edge("a!", "z")});
  // The other side is empty, so both keys are reported and their relative order can be seen.
  const ChainCheck check = ChainCheck::compare("ts", left, state_of({}, {}));
  EXPECT_EQ(check.edge_disagreements,
            (std::vector<std::string>{"a!|z|rel|2024|main|9999", "a|z|rel|2024|main|9999"}));
}

}  // namespace
}  // namespace korvane
