// The dense form: numbering the nodes and laying out both adjacency directions.
#include "graph/dense_graph.h"

#include <algorithm>

#include "graph/subgraph.h"

namespace korvane {

namespace {

// One offsets list and one entries list for one direction. `lists_of(number)` gives a
// node's list in that direction; entries whose other end is not a node are passed over
// (a loaded subgraph has none, invariant (1) of the subgraph).
template <class ListsOf>
void build_csr(std::span<const std::string_view> ids, std::span<const uint32_t> numbers,
               std::span<const uint32_t> lookup, ListsOf lists_of, std::vector<uint32_t>& offsets,
               std::vector<DenseGraph::Entry>& entries) {
  size_t total = 0;
  for (uint32_t number : numbers)
    total += lists_of(number).size();
  offsets.reserve(ids.size() + 1);
  entries.reserve(total);
  for (uint32_t number : numbers) {
    offsets.push_back(static_cast<uint32_t>(entries.size()));
    for (const InternedEdge& e : lists_of(number)) {
      const uint32_t other = e.other < lookup.size() ? lookup[e.other] : DenseGraph::kNoIndex;
      if (other != DenseGraph::kNoIndex) entries.push_back({other, e.weight});
    }
  }
  offsets.push_back(static_cast<uint32_t>(entries.size()));
}

double sum_weights(std::span<const DenseGraph::Entry> range) {
  double sum = -0.0;
  for (const DenseGraph::Entry& e : range)
    sum += e.weight;
  return sum;
}

}  // namespace

DenseGraph Subgraph::to_dense() const {
  return DenseGraph::from(*this);
}

DenseGraph DenseGraph::from(const Subgraph& subgraph) {
  DenseGraph dense;
  dense.subgraph_ = &subgraph;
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
      dense.ids_, numbers, dense.lookup_,
      [&](uint32_t number) { return subgraph.out_edges_of(number); }, dense.out_offsets_,
      dense.out_entries_);
  build_csr(
      dense.ids_, numbers, dense.lookup_,
      [&](uint32_t number) { return subgraph.in_edges_of(number); }, dense.in_offsets_,
      dense.in_entries_);
  return dense;
}

uint32_t DenseGraph::find(std::string_view id) const {
  // Through the string table when the id was interned; a node without edges was not,
  // and is found among the sorted ids.
  if (const uint32_t number = subgraph_->number_of(id); number != Subgraph::kNoNumber) {
    return lookup_[number];
  }
  auto it = std::ranges::lower_bound(ids_, id);
  return it != ids_.end() && *it == id ? static_cast<uint32_t>(it - ids_.begin()) : kNoIndex;
}

std::vector<double> DenseGraph::strengths() const {
  std::vector<double> result(size());
  for (uint32_t i = 0; i < size(); ++i)
    result[i] = sum_weights(out(i)) + sum_weights(in(i));
  return result;
}

std::vector<uint64_t> DenseGraph::degrees() const {
  std::vector<uint64_t> result(size());
  for (uint32_t i = 0; i < size(); ++i) {
    result[i] =
        uint64_t{out_offsets_[i + 1] - out_offsets_[i]} + (in_offsets_[i + 1] - in_offsets_[i]);
  }
  return result;
}

double DenseGraph::total_weight() const {
  return sum_weights(out_entries_);
}

std::vector<std::string> DenseGraph::ids_of(std::span<const uint32_t> indices) const {
  std::vector<std::string> result;
  result.reserve(indices.size());
  for (uint32_t index : indices)
    result.emplace_back(ids_[index]);
  return result;
}

}  // namespace korvane
