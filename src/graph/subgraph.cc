// The subgraph value: interning, the loader's building steps and the accessors.
#include "graph/subgraph.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace korvane {

Subgraph::Interned Subgraph::intern(std::string_view text) {
  if (auto it = index_.find(text); it != index_.end()) return {it->second, 0};
  if (strings_.size() >= kNoNumber) {
    // Unreachable under any byte budget (28 bytes each at least); numbers must stay 32-bit.
    std::fputs("a subgraph cannot hold 2^32 distinct strings within any byte budget\n", stderr);
    std::abort();
  }
  const auto number = static_cast<uint32_t>(strings_.size());
  const std::string& held = strings_.emplace_back(text);
  index_.emplace(std::string_view(held), number);
  const uint64_t cost = held.size() * 2 + kStringCost;
  interned_bytes_ += cost;
  return {number, cost};
}

Subgraph::Lists& Subgraph::lists_for(uint32_t number) {
  if (lists_slot_.size() <= number) lists_slot_.resize(strings_.size(), kNoLists);
  uint32_t& slot = lists_slot_[number];
  if (slot == kNoLists) {
    slot = static_cast<uint32_t>(lists_.size());
    lists_.emplace_back();
  }
  return lists_[slot];
}

const Subgraph::Lists* Subgraph::lists_of(uint32_t number) const {
  if (number >= lists_slot_.size() || lists_slot_[number] == kNoLists) return nullptr;
  return &lists_[lists_slot_[number]];
}

const Subgraph::Lists* Subgraph::lists_of(std::string_view id) const {
  return lists_of(number_of(id));
}

uint64_t Subgraph::add_edge(std::string_view source, std::string_view target,
                            std::string_view edge_type, double weight, std::string_view valid_from,
                            std::string_view valid_to) {
  const Interned s = intern(source);
  const Interned t = intern(target);
  const Interned type = intern(edge_type);
  const Interned from = intern(valid_from);
  const Interned to = intern(valid_to);
  lists_for(s.number).out.push_back({weight, t.number, type.number, from.number, to.number});
  lists_for(t.number).in.push_back({weight, s.number, type.number, from.number, to.number});
  return kEdgeCost + s.cost + t.cost + type.cost + from.cost + to.cost;
}

uint64_t Subgraph::node_cost(std::string_view id, const NodeData& node) {
  uint64_t cost =
      kNodeCost + id.size() + node.title.size() + node.valid_from.size() + node.valid_to.size();
  if (node.content) cost += node.content->size();
  if (node.embedding_model) cost += node.embedding_model->size();
  if (node.extra) cost += node.extra->size();
  return cost;
}

uint64_t Subgraph::insert_node(std::string id, NodeData node) {
  const uint64_t cost = node_cost(id, node);
  nodes_.insert_or_assign(std::move(id), std::move(node));
  return cost;
}

Status Subgraph::insert_bare_nodes(std::span<const std::string> ids, uint64_t& estimate,
                                   uint64_t budget) {
  for (const std::string& id : ids) {
    nodes_.insert_or_assign(id, NodeData{});
    estimate += kNodeCost + id.size();
    if (estimate > budget) return fail(errors::SubgraphTooLarge{estimate, budget});
  }
  return {};
}

std::vector<bool> Subgraph::node_mask() const {
  std::vector<bool> is_node(strings_.size(), false);
  for (const auto& [id, data] : nodes_) {
    if (const uint32_t number = number_of(id); number != kNoNumber) is_node[number] = true;
  }
  return is_node;
}

void Subgraph::prune_to_hydrated() {
  // Computed once, so that the entry filter below costs no text comparison.
  const std::vector<bool> is_node = node_mask();
  auto keep_nodes = [&](std::vector<InternedEdge>& list) {
    std::erase_if(list, [&](const InternedEdge& e) { return !is_node[e.other]; });
  };
  for (uint32_t number = 0; number < lists_slot_.size(); ++number) {
    const uint32_t slot = lists_slot_[number];
    if (slot == kNoLists) continue;
    Lists& lists = lists_[slot];
    if (!is_node[number]) {
      lists.out.clear();
      lists.in.clear();
    } else {
      keep_nodes(lists.out);
      keep_nodes(lists.in);
    }
    lists.out.shrink_to_fit();
    lists.in.shrink_to_fit();
  }
}

const NodeData* Subgraph::node(std::string_view id) const {
  auto it = nodes_.find(id);
  return it == nodes_.end() ? nullptr : &it->second;
}

std::span<const InternedEdge> Subgraph::out_edges_of(uint32_t number) const {
  const Lists* lists = lists_of(number);
  return lists ? std::span<const InternedEdge>(lists->out) : std::span<const InternedEdge>();
}

std::span<const InternedEdge> Subgraph::in_edges_of(uint32_t number) const {
  const Lists* lists = lists_of(number);
  return lists ? std::span<const InternedEdge>(lists->in) : std::span<const InternedEdge>();
}

std::span<const InternedEdge> Subgraph::out_edges(std::string_view id) const {
  return out_edges_of(number_of(id));
}

std::span<const InternedEdge> Subgraph::in_edges(std::string_view id) const {
  return in_edges_of(number_of(id));
}

std::vector<std::string_view> Subgraph::adjacency_ids(bool out) const {
  std::vector<std::string_view> ids;
  for (uint32_t number = 0; number < lists_slot_.size(); ++number) {
    const uint32_t slot = lists_slot_[number];
    if (slot == kNoLists) continue;
    if (!(out ? lists_[slot].out : lists_[slot].in).empty()) ids.emplace_back(strings_[number]);
  }
  std::ranges::sort(ids);
  return ids;
}

std::vector<std::string_view> Subgraph::out_adjacency_ids() const {
  return adjacency_ids(true);
}
std::vector<std::string_view> Subgraph::in_adjacency_ids() const {
  return adjacency_ids(false);
}

uint64_t Subgraph::degree(std::string_view id) const {
  const Lists* lists = lists_of(id);
  return lists ? lists->out.size() + lists->in.size() : 0;
}

namespace {

double sum_weights(std::span<const InternedEdge> list) {
  double sum = -0.0;
  for (const InternedEdge& e : list)
    sum += e.weight;
  return sum;
}

}  // namespace

double Subgraph::weighted_degree(std::string_view id) const {
  const Lists* lists = lists_of(id);
  if (!lists) return -0.0;
  return sum_weights(lists->out) + sum_weights(lists->in);
}

double Subgraph::total_weight() const {
  double sum = -0.0;
  for (std::string_view id : out_adjacency_ids()) {
    for (const InternedEdge& e : lists_of(id)->out)
      sum += e.weight;
  }
  return sum;
}

uint64_t Subgraph::edge_count() const {
  uint64_t count = 0;
  for (const Lists& lists : lists_)
    count += lists.out.size();
  return count;
}

uint64_t Subgraph::estimated_bytes() const {
  uint64_t bytes = interned_bytes_;
  for (const auto& [id, data] : nodes_)
    bytes += node_cost(id, data);
  for (const Lists& lists : lists_)
    bytes += (lists.out.size() + lists.in.size()) * kEntryCost;
  return bytes;
}

bool Subgraph::is_closed() const {
  const std::vector<bool> is_node = node_mask();
  for (uint32_t number = 0; number < lists_slot_.size(); ++number) {
    const uint32_t slot = lists_slot_[number];
    if (slot == kNoLists) continue;
    const Lists& lists = lists_[slot];
    if (lists.out.empty() && lists.in.empty()) continue;
    if (!is_node[number]) return false;
    for (const auto* list : {&lists.out, &lists.in}) {
      for (const InternedEdge& e : *list) {
        if (!is_node[e.other]) return false;
      }
    }
  }
  return true;
}

EdgeRef Subgraph::resolve_edge(const InternedEdge& entry) const {
  return EdgeRef{strings_[entry.other], strings_[entry.edge_type], entry.weight,
                 strings_[entry.valid_from], strings_[entry.valid_to]};
}

uint32_t Subgraph::number_of(std::string_view text) const {
  auto it = index_.find(text);
  return it == index_.end() ? kNoNumber : it->second;
}

}  // namespace korvane
