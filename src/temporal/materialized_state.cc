// MaterializedState and ChainCheck: the identity key and the comparison of two states.
#include "temporal/materialized_state.h"

#include <algorithm>
#include <numeric>
#include <span>

#include "temporal/edge_key_index.h"

namespace korvane {
namespace {

// Positions of `edges` ordered by comparison key, one per distinct key.
std::vector<uint32_t> distinct_comparison_order(std::span<const EdgeBelief> edges) {
  // Sorting positions leaves the caller's edges in place and copies no strings; a position must
  // fit in 32 bits.
  std::vector<uint32_t> order(edges.size());
  std::iota(order.begin(), order.end(), 0U);
  const auto key = [&](uint32_t i) { return edge_comparison_parts(edges[i]); };
  std::sort(order.begin(), order.end(),
            [&](uint32_t a, uint32_t b) { return joined_compare(key(a), key(b)) < 0; });
  // std::unique drops only adjacent equals, so it depends on the sort just above and must use the
  // same comparison.
  const auto last = std::unique(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    return joined_compare(key(a), key(b)) == 0;
  });
  order.erase(last, order.end());
  return order;
}

// The id is left out because both sides are looked up under the same one. An absent
// embedding_model equals only another absent one, not an empty string.
bool same_beliefs(const NodeAttributes& a, const NodeAttributes& b) {
  return a.title == b.title && a.content == b.content && a.embedding_model == b.embedding_model;
}

}  // namespace

std::string edge_belief_key(const EdgeBelief& edge) {
  return join_parts(edge_key_parts(edge));
}

MaterializedState MaterializedState::empty(std::string_view ts) {
  MaterializedState state;
  state.timestamp = std::string(ts);
  return state;
}

ChainCheck ChainCheck::compare(std::string_view ts, const MaterializedState& composed,
                               const MaterializedState& folded) {
  ChainCheck check;
  check.timestamp = std::string(ts);
  check.composed_anchor = composed.seq_anchor;
  check.folded_anchor = folded.seq_anchor;
  check.composed_concepts = composed.concepts.size();
  check.folded_concepts = folded.concepts.size();

  // The views point into the keys of both maps, which stay unchanged for the whole call. Sorting
  // them makes the report independent of hash order, and the sample kept is the lowest ids that
  // disagree.
  std::vector<std::string_view> ids;
  ids.reserve(composed.concepts.size() + folded.concepts.size());
  for (const auto& entry : composed.concepts)
    ids.push_back(entry.first);
  for (const auto& entry : folded.concepts)
    ids.push_back(entry.first);
  std::sort(ids.begin(), ids.end());
  // An id held by both states was pushed twice; without this step a changed concept would be
  // reported twice.
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  for (std::string_view id : ids) {
    const auto a = composed.concepts.find(id);
    const auto b = folded.concepts.find(id);
    const bool agree = a != composed.concepts.end() && b != folded.concepts.end() &&
                       same_beliefs(a->second, b->second);
    if (agree) continue;
    // Exactly 32 disagreements leave truncated false; the 33rd sets it and is not stored.
    if (check.concept_disagreements.size() < kChainCheckSampleLimit) {
      check.concept_disagreements.emplace_back(id);
    } else {
      check.truncated = true;
    }
  }

  // The keys present on exactly one side, found by walking both sorted key lists.
  const std::vector<uint32_t> left = distinct_comparison_order(composed.edges);
  const std::vector<uint32_t> right = distinct_comparison_order(folded.edges);
  // These count distinct comparison keys, so they can be lower than edges.size() if a state holds
  // duplicates.
  check.composed_edges = left.size();
  check.folded_edges = right.size();
  const auto record = [&](const EdgeBelief& edge) {
    if (check.edge_disagreements.size() < kChainCheckSampleLimit) {
      check.edge_disagreements.push_back(join_parts(edge_comparison_parts(edge)));
    } else {
      check.truncated = true;
    }
  };
  size_t i = 0, j = 0;
  while (i < left.size() || j < right.size()) {
    // With one list used up, whatever remains in the other has no partner and is recorded.
    if (j == right.size()) {
      record(composed.edges[left[i++]]);
      continue;
    }
    if (i == left.size()) {
      record(folded.edges[right[j++]]);
      continue;
    }
    // The smaller key cannot occur later in the other list, so it is a disagreement and only its
    // side advances. With keys A, C against B, C, the walk records A, then B, then passes C on
    // both sides. An edge whose valid_to alone differs has two keys and is recorded once per side.
    const int order = joined_compare(edge_comparison_parts(composed.edges[left[i]]),
                                     edge_comparison_parts(folded.edges[right[j]]));
    if (order < 0) {
      record(composed.edges[left[i++]]);
    } else if (order > 0) {
      record(folded.edges[right[j++]]);
    } else {
      ++i;
      ++j;
    }
  }
  return check;
}

}  // namespace korvane
