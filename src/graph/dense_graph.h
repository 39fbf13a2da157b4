// DenseGraph: the form the graph algorithms run on. The subgraph's nodes numbered 0 to
// n-1 in ascending byte order of their ids, and the edges as two compressed adjacency
// arrays (out and in) of (dense index, weight) entries.
//
// Invariants:
//  (1) Dense index order is id order, so a tie broken by index is broken by id.
//  (2) Both offset lists hold n + 1 non-decreasing values, starting at 0 and ending at
//      the entry count; node i's entries are [offsets[i], offsets[i + 1]).
//  (3) Each edge of the subgraph between two nodes has one out entry in its source's
//      range and one in entry in its target's range; within a range the entries keep
//      the subgraph's list order. Entries to ends that are not nodes are left out.
// Threading: built by one call and owned by it; const members may be read by several
// threads. It borrows the subgraph's ids and must not outlive it.
// Failure: nothing here fails.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvane {

class Subgraph;

class DenseGraph {
 public:
  struct Entry {
    uint32_t node;  // the other end's dense index
    double weight;
  };
  static constexpr uint32_t kNoIndex = UINT32_MAX;

  // The dense form of `subgraph` (linear in nodes plus edges).
  static DenseGraph from(const Subgraph& subgraph);

  uint32_t size() const { return static_cast<uint32_t>(ids_.size()); }
  std::string_view id(uint32_t index) const { return ids_[index]; }
  // The dense index of `id`, or kNoIndex when it is not a node.
  uint32_t find(std::string_view id) const;

  std::span<const Entry> out(uint32_t index) const {
    return {out_entries_.data() + out_offsets_[index],
            out_entries_.data() + out_offsets_[index + 1]};
  }
  std::span<const Entry> in(uint32_t index) const {
    return {in_entries_.data() + in_offsets_[index], in_entries_.data() + in_offsets_[index + 1]};
  }
  std::span<const uint32_t> out_offsets() const { return out_offsets_; }
  std::span<const uint32_t> in_offsets() const { return in_offsets_; }
  std::span<const Entry> out_entries() const { return out_entries_; }
  std::span<const Entry> in_entries() const { return in_entries_; }

  // Per node: its out weights summed in range order plus its in weights summed likewise,
  // each sum from negative zero (a self-loop counts twice).
  std::vector<double> strengths() const;
  // Per node: its out range length plus its in range length.
  std::vector<uint64_t> degrees() const;
  // The sum of every out entry's weight in entry order, from negative zero.
  double total_weight() const;
  // Owned copies of the ids of `indices`, in their order.
  std::vector<std::string> ids_of(std::span<const uint32_t> indices) const;

 private:
  DenseGraph() = default;

  const Subgraph* subgraph_ = nullptr;
  std::vector<std::string_view> ids_;  // borrowed from the subgraph's node keys
  std::vector<uint32_t> lookup_;       // string number -> dense index, or kNoIndex
  std::vector<uint32_t> out_offsets_;
  std::vector<Entry> out_entries_;
  std::vector<uint32_t> in_offsets_;
  std::vector<Entry> in_entries_;
};

}  // namespace korvane
