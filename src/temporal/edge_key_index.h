// Edge identity keys without building them: hashing, equality and ordering of the
// texts "source|target|edge_type|valid_from|branch" (and of comparison keys, which
// append "|valid_to") read straight from the fields, and EdgeKeyIndex, an
// open-addressing index from identity key to a position in a list of beliefs.
//
// Invariants:
//  (1) Every function here treats a key exactly as its joined text: fields are never
//      told apart from separators, so ("a|b", "c") and ("a", "b|c") are one key, as
//      edge_belief_key() makes them. Hash and equality are functions of the joined
//      bytes alone, however they are split into fields.
//  (2) EdgeKeyIndex stores positions only; the beliefs live in the caller's list,
//      which must hold every stored position whenever the index is searched.
// Thread-compatible values.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "temporal/materialized_state.h"

namespace korvane {

// source, target, edge_type, valid_from, branch: the fields of the identity key.
using EdgeKeyParts = std::array<std::string_view, 5>;
// The identity key's fields, then valid_to: the fields of the comparison key.
using EdgeComparisonParts = std::array<std::string_view, 6>;

EdgeKeyParts edge_key_parts(const EdgeBelief& edge);
EdgeComparisonParts edge_comparison_parts(const EdgeBelief& edge);

// Of the fields joined by "|" (invariant 1).
uint64_t hash_joined(std::span<const std::string_view> parts);
bool joined_equal(std::span<const std::string_view> a, std::span<const std::string_view> b);
// <0, 0, >0 as the joined texts compare as unsigned bytes, a proper prefix first.
int joined_compare(std::span<const std::string_view> a, std::span<const std::string_view> b);
// The joined text itself.
std::string join_parts(std::span<const std::string_view> parts);

class EdgeKeyIndex {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;

  void clear();
  void reserve(size_t keys);
  size_t size() const { return used_; }

  // The position stored under `key` (hash = hash_joined(key)), or kNone.
  uint32_t find(std::span<const EdgeBelief> beliefs, const EdgeKeyParts& key, uint64_t hash) const;

  // The position stored under `key`, after storing `position` there when the key was
  // absent: returns the previous position, or kNone when `position` was inserted.
  // Requires: beliefs holds every position stored so far (invariant 2).
  uint32_t find_or_insert(std::span<const EdgeBelief> beliefs, const EdgeKeyParts& key,
                          uint64_t hash, uint32_t position);

  // Stores `position` under the key already present at `previous`'s slot. Requires:
  // find_or_insert just returned `previous` for this key, with no insert since.
  void replace_last_found(uint32_t position) { slots_[last_slot_].position = position; }

 private:
  struct Slot {
    uint64_t hash = 0;
    uint32_t position = kNone;  // kNone: empty
  };
  void grow();

  std::vector<Slot> slots_;  // power-of-two size, at most half full
  size_t used_ = 0;
  size_t last_slot_ = 0;
};

// Edge beliefs by identity key: the fold's working set. Beliefs stay in insertion
// order in one vector, so handing them over is a move.
class EdgeBeliefMap {
 public:
  size_t size() const { return beliefs_.size(); }
  bool empty() const { return beliefs_.empty(); }
  std::span<const EdgeBelief> beliefs() const { return beliefs_; }

  // The belief stored under `key`, or a new default belief appended for the caller to
  // fill with exactly those key fields. Valid until the next call.
  EdgeBelief& slot(const EdgeKeyParts& key);

  // Inserts `belief`, replacing one with the same identity key.
  void insert_or_replace(EdgeBelief belief);

  // The beliefs, in insertion order; leaves the map empty.
  std::vector<EdgeBelief> take();

 private:
  std::vector<EdgeBelief> beliefs_;
  EdgeKeyIndex index_;
};

}  // namespace korvane
