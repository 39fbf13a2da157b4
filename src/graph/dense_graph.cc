// The dense form: numbering the nodes and laying out both adjacency directions.
#include "graph/dense_graph.h"

#include <algorithm>

#include "graph/subgraph.h"

namespace korvane {

namespace {

// One direction: the offsets, and the other ends and weights when asked for. `list_of`
// gives a node's list (by its string number) in that direction; entries whose other end
// is not a node are passed over (a loaded subgraph has none, invariant (1) of the
// subgraph).
template <class ListOf>
void build_csr(std::span<const uint32_t> numbers, std::span<const uint32_t> lookup, ListOf list_of,
               bool targets, bool weights, std::vector<uint32_t>& offsets,
               detail::LargeArray<uint32_t>& ends, detail::LargeArray<double>& weight_of) {
  size_t total = 0;
  for (uint32_t number : numbers)
    total += list_of(number).size();
  offsets.reserve(numbers.size() + 1);
  if (targets) ends.reserve(total);
  if (weights) weight_of.reserve(total);
  uint32_t written = 0;
  for (uint32_t number : numbers) {
    offsets.push_back(written);
    for (const InternedEdge& e : list_of(number)) {
      const uint32_t other = e.other < lookup.size() ? lookup[e.other] : DenseGraph::kNoIndex;
      if (other == DenseGraph::kNoIndex) continue;
      if (targets) ends.push_back(other);
      if (weights) weight_of.push_back(e.weight);
      ++written;
    }
  }
  offsets.push_back(written);
}

template <class T>
double sum_weights(std::span<const T> weights) {
  double sum = -0.0;
  for (double w : weights)
    sum += w;
  return sum;
}

}  // namespace

DenseGraph Subgraph::to_dense() const {
  return DenseGraph::from(*this);
}

DenseGraph DenseGraph::from(const Subgraph& subgraph, uint8_t parts) {
  if (subgraph.sealed_) return from_sealed(subgraph, parts);
  DenseGraph dense;
  dense.ids_.reserve(subgraph.node_count());
  dense.lookup_.assign(subgraph.string_count(), kNoIndex);
  // A node without edges was never interned: it keeps kNoNumber and holds no lists.
  std::vector<uint32_t> numbers;
  numbers.reserve(subgraph.node_count());
  for (const auto& [id, data] : subgraph.nodes()) {
    const uint32_t number = subgraph.number_of(id);
    if (number != Subgraph::kNoNumber) dense.lookup_[number] = dense.size();
    dense.ids_.emplace_back(id);
    numbers.push_back(number);
  }
  build_csr(
      numbers, dense.lookup_, [&](uint32_t number) { return subgraph.out_edges_of(number); },
      (parts & kOutTargets) != 0, (parts & kOutWeights) != 0, dense.out_offsets_,
      dense.out_targets_, dense.out_weights_);
  build_csr(
      numbers, dense.lookup_, [&](uint32_t number) { return subgraph.in_edges_of(number); },
      (parts & kInSources) != 0, (parts & kInWeights) != 0, dense.in_offsets_, dense.in_sources_,
      dense.in_weights_);
  return dense;
}

// A sealed subgraph already holds its lists in id order with only node ends (its
// invariants (1) and (6)): the offsets are its own and each part is one sequential pass.
DenseGraph DenseGraph::from_sealed(const Subgraph& subgraph, uint8_t parts) {
  static_assert(Subgraph::kNoLists == kNoIndex);
  DenseGraph dense;
  dense.ids_ = subgraph.sealed_ids_;
  dense.lookup_ = subgraph.position_of_;
  dense.out_offsets_ = subgraph.sealed_out_offsets_;
  dense.in_offsets_ = subgraph.sealed_in_offsets_;
  auto lay_out = [&](const std::vector<InternedEdge>& entries, bool targets, bool weights,
                     detail::LargeArray<uint32_t>& ends, detail::LargeArray<double>& weight_of) {
    if (targets) {
      ends.resize(entries.size());
      for (size_t p = 0; p < entries.size(); ++p)
        ends[p] = dense.lookup_[entries[p].other];
    }
    if (weights) {
      weight_of.resize(entries.size());
      for (size_t p = 0; p < entries.size(); ++p)
        weight_of[p] = entries[p].weight;
    }
  };
  lay_out(subgraph.sealed_out_, (parts & kOutTargets) != 0, (parts & kOutWeights) != 0,
          dense.out_targets_, dense.out_weights_);
  lay_out(subgraph.sealed_in_, (parts & kInSources) != 0, (parts & kInWeights) != 0,
          dense.in_sources_, dense.in_weights_);
  return dense;
}

uint32_t DenseGraph::find(std::string_view id) const {
  auto it = std::ranges::lower_bound(ids_, id);
  return it != ids_.end() && *it == id ? static_cast<uint32_t>(it - ids_.begin()) : kNoIndex;
}

std::vector<double> DenseGraph::strengths() const {
  std::vector<double> result(size());
  for (uint32_t i = 0; i < size(); ++i) {
    result[i] = sum_weights(out_weights(i)) + sum_weights(in_weights(i));
  }
  return result;
}

std::vector<uint64_t> DenseGraph::degrees() const {
  std::vector<uint64_t> result(size());
  for (uint32_t i = 0; i < size(); ++i) {
    result[i] = uint64_t{out_end(i) - out_begin(i)} + (in_end(i) - in_begin(i));
  }
  return result;
}

double DenseGraph::total_weight() const {
  return sum_weights(out_weights());
}

std::vector<std::string> DenseGraph::ids_of(std::span<const uint32_t> indices) const {
  std::vector<std::string> result;
  result.reserve(indices.size());
  for (uint32_t index : indices)
    result.emplace_back(ids_[index]);
  return result;
}

}  // namespace korvane
