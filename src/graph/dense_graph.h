// DenseGraph: the form the graph algorithms run on. The subgraph's nodes numbered 0 to
// n-1 in ascending byte order of their ids, and the edges as two compressed adjacency
// arrays (out and in): per direction an offsets list and, in the same entry order, the
// other ends' dense indices and the weights, as separate arrays.
//
// Invariants:
//  (1) Dense index order is id order, so a tie broken by index is broken by id.
//  (2) Both offset lists hold n + 1 non-decreasing values, starting at 0 and ending at
//      the entry count; node i's entries are [offsets[i], offsets[i + 1]).
//  (3) Each edge of the subgraph between two nodes has one out entry in its source's
//      range and one in entry in its target's range; within a range the entries keep
//      the subgraph's list order. Entries to ends that are not nodes are left out.
//  (4) Only the parts asked for are built (the offsets always are): an algorithm that
//      needs no weights, or one direction only, neither writes nor reads the rest.
//      Reading a part that was not built is a precondition violation.
// Threading: built by one call and owned by it; const members may be read by several
// threads. It borrows the subgraph's ids and must not outlive it.
// Failure: nothing here fails.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "graph/large_array.h"

namespace korvane {

class Subgraph;

class DenseGraph {
 public:
  // The parts from() builds, as a bit set.
  enum Part : uint8_t {
    kOutTargets = 1,
    kOutWeights = 2,
    kInSources = 4,
    kInWeights = 8,
    kAllParts = 15,
  };
  static constexpr uint32_t kNoIndex = UINT32_MAX;

  // The dense form of `subgraph` with `parts` (linear in nodes plus edges).
  static DenseGraph from(const Subgraph& subgraph, uint8_t parts = kAllParts);

  uint32_t size() const { return static_cast<uint32_t>(ids_.size()); }
  std::string_view id(uint32_t index) const { return ids_[index]; }
  // The dense index of `id` (a binary search), or kNoIndex when it is not a node.
  uint32_t find(std::string_view id) const;
  // The dense index of the node whose id has string number `number`, or kNoIndex.
  uint32_t index_of_number(uint32_t number) const {
    return number < lookup_.size() ? lookup_[number] : kNoIndex;
  }

  uint32_t out_begin(uint32_t index) const { return out_offsets_[index]; }
  uint32_t out_end(uint32_t index) const { return out_offsets_[index + 1]; }
  uint32_t in_begin(uint32_t index) const { return in_offsets_[index]; }
  uint32_t in_end(uint32_t index) const { return in_offsets_[index + 1]; }
  std::span<const uint32_t> out_offsets() const { return out_offsets_; }
  std::span<const uint32_t> in_offsets() const { return in_offsets_; }
  // Whole arrays, indexed by entry (within the parts built).
  std::span<const uint32_t> out_targets() const { return out_targets_; }
  std::span<const double> out_weights() const { return out_weights_; }
  std::span<const uint32_t> in_sources() const { return in_sources_; }
  std::span<const double> in_weights() const { return in_weights_; }
  // One node's range of each array.
  std::span<const uint32_t> out_targets(uint32_t index) const {
    return range(out_targets_, out_offsets_, index);
  }
  std::span<const double> out_weights(uint32_t index) const {
    return range(out_weights_, out_offsets_, index);
  }
  std::span<const uint32_t> in_sources(uint32_t index) const {
    return range(in_sources_, in_offsets_, index);
  }
  std::span<const double> in_weights(uint32_t index) const {
    return range(in_weights_, in_offsets_, index);
  }

  // Per node: its out weights summed in range order plus its in weights summed likewise,
  // each sum from negative zero (a self-loop counts twice). Requires both weight parts.
  std::vector<double> strengths() const;
  // Per node: its out range length plus its in range length.
  std::vector<uint64_t> degrees() const;
  // The sum of every out entry's weight in entry order, from negative zero. Requires
  // kOutWeights.
  double total_weight() const;
  // Owned copies of the ids of `indices`, in their order.
  std::vector<std::string> ids_of(std::span<const uint32_t> indices) const;

 private:
  DenseGraph() = default;
  static DenseGraph from_sealed(const Subgraph& subgraph, uint8_t parts);

  template <class T>
  static std::span<const T> range(const detail::LargeArray<T>& values,
                                  const std::vector<uint32_t>& offsets, uint32_t index) {
    return {values.data() + offsets[index], values.data() + offsets[index + 1]};
  }

  std::vector<std::string_view> ids_;  // borrowed from the subgraph's node keys
  std::vector<uint32_t> lookup_;       // string number -> dense index, or kNoIndex
  std::vector<uint32_t> out_offsets_;
  detail::LargeArray<uint32_t> out_targets_;
  detail::LargeArray<double> out_weights_;
  std::vector<uint32_t> in_offsets_;
  detail::LargeArray<uint32_t> in_sources_;
  detail::LargeArray<double> in_weights_;
};

}  // namespace korvane
