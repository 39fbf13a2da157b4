// MaterializedState: the world as the ledger believed it at one transaction-time
// instant, and ChainCheck, the comparison of two such states.
//
// Invariants:
//  (1) `edges` holds at most one belief per edge identity key and is sorted ascending
//      by (source, target, edge_type, valid_from, valid_to, branch), bytes compared.
//  (2) A retired concept is absent; edges naming it stay.
//  (3) A state with predates_recorded_history set has no concepts and no edges.
// Plain values; thread-compatible. They move between threads freely.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace korvane {

// One concept as believed. No interval and no retired flag: see invariant (2).
struct NodeAttributes {
  std::string id;
  std::string title;
  std::string content;
  std::optional<std::string> embedding_model;
  std::string extra = "{}";  // compact JSON, object keys in ascending byte order

  friend bool operator==(const NodeAttributes&, const NodeAttributes&) = default;
};

// One edge as believed on one branch; no weight, no properties.
struct EdgeBelief {
  std::string source;
  std::string target;
  std::string edge_type;
  std::string valid_from;
  std::string valid_to;
  std::string branch;

  friend bool operator==(const EdgeBelief&, const EdgeBelief&) = default;
  friend auto operator<=>(const EdgeBelief&, const EdgeBelief&) = default;  // invariant (1)
};

// source|target|edge_type|valid_from|branch, nothing escaped. valid_to is not part of
// the key: the open and the closed version of one interval replace each other.
std::string edge_belief_key(const EdgeBelief& edge);

// Hashes text so that a map keyed by std::string can be searched with a string_view,
// without building a key string for every lookup.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

// Concepts by id. Lookups take any text (find(std::string_view) allocates nothing).
using ConceptMap = std::unordered_map<std::string, NodeAttributes, TextHash, std::equal_to<>>;

struct MaterializedState {
  int64_t seq_anchor = 0;                  // the highest transaction_log.seq_id accounted for
  std::string timestamp;                   // the instant asked for, canonical text
  ConceptMap concepts;                     // by concept id; no order
  std::vector<EdgeBelief> edges;           // invariant (1)
  bool predates_recorded_history = false;  // invariant (3)

  // No concepts, no edges, anchor 0, `timestamp` = ts.
  static MaterializedState empty(std::string_view ts);

  friend bool operator==(const MaterializedState&, const MaterializedState&) = default;
};

inline constexpr size_t kChainCheckSampleLimit = 32;

// Where a state composed from the snapshot chain and an independently folded state
// disagree. The anchors are reported, never compared.
struct ChainCheck {
  std::string timestamp;
  int64_t composed_anchor = 0;
  int64_t folded_anchor = 0;
  uint64_t composed_concepts = 0;
  uint64_t folded_concepts = 0;
  uint64_t composed_edges = 0;
  uint64_t folded_edges = 0;
  std::vector<std::string> concept_disagreements;  // ascending, at most 32
  std::vector<std::string> edge_disagreements;     // edge key + "|" + valid_to, at most 32
  bool truncated = false;                          // a list was cut at 32

  // Concepts disagree when only one side holds the id or their title, content or
  // embedding_model differ (extra is not compared). Never fails.
  static ChainCheck compare(std::string_view ts, const MaterializedState& composed,
                            const MaterializedState& folded);

  bool diverged() const { return !concept_disagreements.empty() || !edge_disagreements.empty(); }
};

}  // namespace korvane
