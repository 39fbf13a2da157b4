// The subgraph value: interning, the loader's building steps, the two forms of the
// lists (invariant (6)) and the accessors.
#include "graph/subgraph.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <utility>

namespace korvane {

// Look-up, insertion and growth must all hash a text alike, so they share this one function.
uint64_t Subgraph::hash_of(std::string_view text) {
  return std::hash<std::string_view>{}(text);
}

// Linear probing: the low bits of the hash choose the first slot, and the upper 32 bits are the
// tag that rules out a slot without reading its text. An empty slot ends the search, which is
// sound because entries are never removed.
const Subgraph::IndexSlot* Subgraph::find_slot(std::string_view text) const {
  // Before the first intern there are no slots, and size() - 1 would wrap round.
  if (index_.empty()) return nullptr;
  const uint64_t hash = hash_of(text);
  const auto tag = static_cast<uint32_t>(hash >> 32);
  const size_t mask = index_.size() - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    const IndexSlot& slot = index_[i];
    if (slot.number == kNoNumber) return nullptr;
    if (slot.tag == tag && strings_[slot.number] == text) return &slot;
  }
}

// Requires a non-empty index and `hash` equal to hash_of(text). The reference points into index_,
// so the next growth invalidates it.
Subgraph::IndexSlot& Subgraph::find_slot(std::string_view text, uint64_t hash) {
  const auto tag = static_cast<uint32_t>(hash >> 32);
  const size_t mask = index_.size() - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    IndexSlot& slot = index_[i];
    if (slot.number == kNoNumber) return slot;
    if (slot.tag == tag && strings_[slot.number] == text) return slot;
  }
}

void Subgraph::grow_index() {
  std::vector<IndexSlot> old = std::move(index_);
  // Starting at 16 and doubling keeps the size a power of two, which `hash & mask` relies on. 16
  // slots serve 8 strings: the ninth gives (8 + 1) * 2 = 18 > 16, and the table goes to 32.
  index_.assign(old.empty() ? 16 : old.size() * 2, IndexSlot{0, kNoNumber});
  for (const IndexSlot& slot : old) {
    if (slot.number != kNoNumber)
      find_slot(strings_[slot.number], hash_of(strings_[slot.number])) = slot;
  }
}

Subgraph::Interned Subgraph::intern(std::string_view text) {
  // At most half full, so every probe meets an empty slot.
  if ((strings_.size() + 1) * 2 > index_.size()) grow_index();
  const uint64_t hash = hash_of(text);
  // Any growth has to come before this line, as it would leave `slot` dangling.
  IndexSlot& slot = find_slot(text, hash);
  if (slot.number != kNoNumber) return {slot.number, 0};
  if (strings_.size() >= kNoNumber) {
    // Unreachable under any byte budget (28 bytes each at least); numbers must stay 32-bit.
    std::fputs("a subgraph cannot hold 2^32 distinct strings within any byte budget\n", stderr);
    std::abort();
  }
  const auto number = static_cast<uint32_t>(strings_.size());
  const std::string& held = strings_.emplace_back(text);
  slot = IndexSlot{static_cast<uint32_t>(hash >> 32), number};
  // A new 5-byte text costs 5 * 2 + 28 = 38; interning it again costs 0.
  const uint64_t cost = held.size() * 2 + kStringCost;
  interned_bytes_ += cost;
  return {number, cost};
}

// ---- the two forms of the lists ----

std::span<const InternedEdge> Subgraph::list_of(uint32_t number, bool out) const {
  // position_of_ was sized when the lists were sealed, so the range check also answers for strings
  // interned since then and for kNoNumber.
  if (sealed_) {
    if (number >= position_of_.size() || position_of_[number] == kNoLists) return {};
    const uint32_t p = position_of_[number];
    const auto& offsets = out ? sealed_out_offsets_ : sealed_in_offsets_;
    const auto& entries = out ? sealed_out_ : sealed_in_;
    return {entries.data() + offsets[p], entries.data() + offsets[p + 1]};
  }
  if (number >= lists_slot_.size() || lists_slot_[number] == kNoLists) return {};
  const Lists& lists = lists_[lists_slot_[number]];
  return out ? lists.out : lists.in;
}

template <class Visit>
void Subgraph::for_each_endpoint(Visit visit) const {
  if (sealed_) {
    for (uint32_t p = 0; p < sealed_numbers_.size(); ++p) {
      // A node whose id was never interned is no edge's end, so it has no lists. Nodes that pass
      // may still have two empty lists, which callers must allow for.
      if (sealed_numbers_[p] == kNoNumber) continue;
      visit(sealed_numbers_[p],
            std::span<const InternedEdge>(sealed_out_.data() + sealed_out_offsets_[p],
                                          sealed_out_.data() + sealed_out_offsets_[p + 1]),
            std::span<const InternedEdge>(sealed_in_.data() + sealed_in_offsets_[p],
                                          sealed_in_.data() + sealed_in_offsets_[p + 1]));
    }
    return;
  }
  for (uint32_t number = 0; number < lists_slot_.size(); ++number) {
    const uint32_t slot = lists_slot_[number];
    if (slot == kNoLists) continue;
    visit(number, std::span<const InternedEdge>(lists_[slot].out),
          std::span<const InternedEdge>(lists_[slot].in));
  }
}

// Switches to the per-endpoint form first, so a caller may append at once. The reference holds
// only until the next call, which may grow lists_ and move its elements.
Subgraph::Lists& Subgraph::lists_for(uint32_t number) {
  unseal();
  if (lists_slot_.size() <= number) lists_slot_.resize(strings_.size(), kNoLists);
  uint32_t& slot = lists_slot_[number];
  if (slot == kNoLists) {
    slot = static_cast<uint32_t>(lists_.size());
    lists_.emplace_back();
  }
  return lists_[slot];
}

// Gives each node its position in id order. With strings c = 0, a = 1, knows = 2 and nodes a and
// c, sealed_numbers_ becomes {1, 0} and position_of_ {1, 0, kNoLists}. The ids are views of the
// map's keys, not copies.
void Subgraph::number_nodes() {
  sealed_ids_.clear();
  sealed_numbers_.clear();
  sealed_ids_.reserve(nodes_.size());
  sealed_numbers_.reserve(nodes_.size());
  position_of_.assign(strings_.size(), kNoLists);
  for (const auto& [id, data] : nodes_) {
    const uint32_t number = number_of(id);
    if (number != kNoNumber) position_of_[number] = static_cast<uint32_t>(sealed_ids_.size());
    sealed_ids_.emplace_back(id);
    sealed_numbers_.push_back(number);
  }
}

void Subgraph::seal() {
  number_nodes();
  size_t out_total = 0;
  size_t in_total = 0;
  for (const Lists& lists : lists_) {
    out_total += lists.out.size();
    in_total += lists.in.size();
  }
  sealed_out_.clear();
  sealed_in_.clear();
  sealed_out_.reserve(out_total);
  sealed_in_.reserve(in_total);
  sealed_out_offsets_.assign(1, 0);
  sealed_in_offsets_.assign(1, 0);
  // One offset is pushed per node, with or without lists, so positions and offsets stay in step.
  // Out lists of 2, 0 and 3 entries give offsets {0, 2, 2, 5}.
  for (const uint32_t number : sealed_numbers_) {
    if (number != kNoNumber && number < lists_slot_.size() && lists_slot_[number] != kNoLists) {
      const Lists& lists = lists_[lists_slot_[number]];
      sealed_out_.insert(sealed_out_.end(), lists.out.begin(), lists.out.end());
      sealed_in_.insert(sealed_in_.end(), lists.in.begin(), lists.in.end());
    }
    sealed_out_offsets_.push_back(static_cast<uint32_t>(sealed_out_.size()));
    sealed_in_offsets_.push_back(static_cast<uint32_t>(sealed_in_.size()));
  }
  // Lists of endpoints that are not nodes were emptied by the prune: nothing is lost.
  lists_slot_ = {};
  lists_ = {};
  sealed_ = true;
}

// Methods that change nodes or lists call this first; a repeated call does nothing. Entries keep
// their order, so sealing again gives the same lists.
void Subgraph::unseal() {
  if (!sealed_) return;
  sealed_ = false;
  lists_slot_.assign(strings_.size(), kNoLists);
  lists_.clear();
  for (uint32_t p = 0; p < sealed_numbers_.size(); ++p) {
    const uint32_t number = sealed_numbers_[p];
    if (number == kNoNumber) continue;
    // A node without edges gets no Lists, so lists_ stays empty when no edges are held, which
    // add_edges_and_prune tests for its direct path.
    if (sealed_out_offsets_[p] == sealed_out_offsets_[p + 1] &&
        sealed_in_offsets_[p] == sealed_in_offsets_[p + 1]) {
      continue;
    }
    lists_slot_[number] = static_cast<uint32_t>(lists_.size());
    Lists& lists = lists_.emplace_back();
    lists.out.assign(sealed_out_.begin() + sealed_out_offsets_[p],
                     sealed_out_.begin() + sealed_out_offsets_[p + 1]);
    lists.in.assign(sealed_in_.begin() + sealed_in_offsets_[p],
                    sealed_in_.begin() + sealed_in_offsets_[p + 1]);
  }
  sealed_ids_ = {};
  sealed_numbers_ = {};
  position_of_ = {};
  sealed_out_offsets_ = {};
  sealed_in_offsets_ = {};
  sealed_out_ = {};
  sealed_in_ = {};
}

// ---- building ----

uint64_t Subgraph::add_edge(std::string_view source, std::string_view target,
                            std::string_view edge_type, double weight, std::string_view valid_from,
                            std::string_view valid_to) {
  const Interned s = intern(source);
  const Interned t = intern(target);
  const Interned type = intern(edge_type);
  const Interned from = intern(valid_from);
  const Interned to = intern(valid_to);
  // The two lists are fetched by separate calls because the second may move the first. A self-loop
  // puts both entries under one endpoint.
  lists_for(s.number).out.push_back({weight, t.number, type.number, from.number, to.number});
  lists_for(t.number).in.push_back({weight, s.number, type.number, from.number, to.number});
  return kEdgeCost + s.cost + t.cost + type.cost + from.cost + to.cost;
}

// On the direct path, one pass counts the kept entries per node, running sums turn the counts into
// start offsets, and a second pass puts each entry in its place without building per-endpoint
// lists.
void Subgraph::add_edges_and_prune(std::span<const NumberedEdge> edges) {
  unseal();
  if (!lists_.empty()) {
    // Lists held already: the two steps as they are.
    for (const NumberedEdge& e : edges) {
      const InternedEdge& out = e.entry;
      lists_for(e.source).out.push_back(out);
      lists_for(out.other).in.push_back(
          {out.weight, e.source, out.edge_type, out.valid_from, out.valid_to});
    }
    prune_to_hydrated();
    return;
  }
  // As seal() lays out the pruned lists: the nodes in id order, each one's entries in the
  // order added, an entry kept when both its ends are nodes.
  lists_slot_ = {};
  number_nodes();
  const size_t count = sealed_ids_.size();
  sealed_out_offsets_.assign(count + 1, 0);
  sealed_in_offsets_.assign(count + 1, 0);
  auto kept = [&](const NumberedEdge& e) {
    return position_of_[e.source] != kNoLists && position_of_[e.entry.other] != kNoLists;
  };
  // Counts go one place to the right, so that the sums leave each node's start at its own
  // position: counts 2, 0, 3 are stored as {0, 2, 0, 3} before summing.
  for (const NumberedEdge& e : edges) {
    if (!kept(e)) continue;
    ++sealed_out_offsets_[position_of_[e.source] + 1];
    ++sealed_in_offsets_[position_of_[e.entry.other] + 1];
  }
  for (size_t p = 0; p < count; ++p) {
    sealed_out_offsets_[p + 1] += sealed_out_offsets_[p];
    sealed_in_offsets_[p + 1] += sealed_in_offsets_[p];
  }
  sealed_out_.resize(sealed_out_offsets_[count]);
  sealed_in_.resize(sealed_in_offsets_[count]);
  // Write cursors, one per node, as the offsets themselves must survive the filling. The last
  // offset is the total and not a start, hence end() - 1.
  std::vector<uint32_t> out_next(sealed_out_offsets_.begin(), sealed_out_offsets_.end() - 1);
  std::vector<uint32_t> in_next(sealed_in_offsets_.begin(), sealed_in_offsets_.end() - 1);
  // Going through the edges in the given order keeps each list as added. The filter must match the
  // counting pass, or entries would run past a node's range.
  for (const NumberedEdge& e : edges) {
    if (!kept(e)) continue;
    const InternedEdge& out = e.entry;
    sealed_out_[out_next[position_of_[e.source]]++] = out;
    sealed_in_[in_next[position_of_[out.other]]++] = {out.weight, e.source, out.edge_type,
                                                      out.valid_from, out.valid_to};
  }
  sealed_ = true;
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
  unseal();  // a new node shifts the positions in id order
  const uint64_t cost = node_cost(id, node);
  // The end() hint makes ascending ids cheap; any other order still inserts correctly, by an
  // ordinary search.
  nodes_.insert_or_assign(nodes_.end(), std::move(id), std::move(node));
  return cost;
}

Status Subgraph::insert_bare_nodes(std::span<const std::string> ids, uint64_t& estimate,
                                   uint64_t budget) {
  unseal();
  for (const std::string& id : ids) {
    nodes_.insert_or_assign(id, NodeData{});
    estimate += kNodeCost + id.size();
    // Checked after the insert, and an estimate equal to the budget passes. From 0, with 3-byte
    // ids and a budget of 300, 147 and 294 pass and 441 fails with three nodes held.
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
  unseal();
  // Computed once, so that the entry filter below costs no text comparison.
  const std::vector<bool> is_node = node_mask();
  auto keep_nodes = [&](std::vector<InternedEdge>& list) {
    std::erase_if(list, [&](const InternedEdge& e) { return !is_node[e.other]; });
  };
  for (uint32_t number = 0; number < lists_slot_.size(); ++number) {
    const uint32_t slot = lists_slot_[number];
    if (slot == kNoLists) continue;
    Lists& lists = lists_[slot];
    // The lists are emptied but not removed from lists_, since the slots of other endpoints are
    // indexes into it.
    if (!is_node[number]) {
      lists.out.clear();
      lists.in.clear();
    } else {
      keep_nodes(lists.out);
      keep_nodes(lists.in);
    }
  }
  seal();
}

// ---- accessors ----

const NodeData* Subgraph::node(std::string_view id) const {
  auto it = nodes_.find(id);
  return it == nodes_.end() ? nullptr : &it->second;
}

std::span<const InternedEdge> Subgraph::out_edges_of(uint32_t number) const {
  return list_of(number, true);
}

std::span<const InternedEdge> Subgraph::in_edges_of(uint32_t number) const {
  return list_of(number, false);
}

// Looks the id up among the strings, not the nodes, so before a prune an endpoint that is not a
// node still shows its list.
std::span<const InternedEdge> Subgraph::out_edges(std::string_view id) const {
  return out_edges_of(number_of(id));
}

std::span<const InternedEdge> Subgraph::in_edges(std::string_view id) const {
  return in_edges_of(number_of(id));
}

std::vector<std::string_view> Subgraph::adjacency_ids(bool out) const {
  std::vector<std::string_view> ids;
  for_each_endpoint([&](uint32_t number, auto out_list, auto in_list) {
    if (!(out ? out_list : in_list).empty()) ids.emplace_back(strings_[number]);
  });
  // The per-endpoint form visits in string number order, which follows first interning and not the
  // ids; sorting makes both forms agree.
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
  const uint32_t number = number_of(id);
  return list_of(number, true).size() + list_of(number, false).size();
}

namespace {

double sum_weights(std::span<const InternedEdge> list) {
  // Negative zero is the neutral start: -0.0 + x is x even for x = -0.0, where 0.0 would give 0.0.
  // An empty list sums to -0.0, which compares equal to 0.0.
  double sum = -0.0;
  for (const InternedEdge& e : list)
    sum += e.weight;
  return sum;
}

}  // namespace

double Subgraph::weighted_degree(std::string_view id) const {
  const uint32_t number = number_of(id);
  return sum_weights(list_of(number, true)) + sum_weights(list_of(number, false));
}

// Floating-point addition depends on order, so the sum goes through sorted ids rather than
// for_each_endpoint, whose order differs between the two forms.
double Subgraph::total_weight() const {
  double sum = -0.0;
  for (std::string_view id : out_adjacency_ids()) {
    for (const InternedEdge& e : out_edges(id))
      sum += e.weight;
  }
  return sum;
}

uint64_t Subgraph::edge_count() const {
  uint64_t count = 0;
  for_each_endpoint([&](uint32_t, auto out_list, auto) { count += out_list.size(); });
  return count;
}

uint64_t Subgraph::estimated_bytes() const {
  uint64_t bytes = interned_bytes_;
  for (const auto& [id, data] : nodes_)
    bytes += node_cost(id, data);
  for_each_endpoint([&](uint32_t, auto out_list, auto in_list) {
    bytes += (out_list.size() + in_list.size()) * kEntryCost;
  });
  return bytes;
}

bool Subgraph::is_closed() const {
  const std::vector<bool> is_node = node_mask();
  bool closed = true;
  for_each_endpoint([&](uint32_t number, auto out_list, auto in_list) {
    // An endpoint with nothing in either list cannot break the invariant, node or not.
    if (out_list.empty() && in_list.empty()) return;
    if (!is_node[number]) closed = false;
    for (const auto& list : {out_list, in_list}) {
      for (const InternedEdge& e : list) {
        if (!is_node[e.other]) closed = false;
      }
    }
  });
  return closed;
}

// Copies the texts, so the result may outlive the subgraph. Requires an entry of this subgraph, as
// its numbers mean nothing in another.
EdgeRef Subgraph::resolve_edge(const InternedEdge& entry) const {
  return EdgeRef{strings_[entry.other], strings_[entry.edge_type], entry.weight,
                 strings_[entry.valid_from], strings_[entry.valid_to]};
}

uint32_t Subgraph::number_of(std::string_view text) const {
  const IndexSlot* slot = find_slot(text);
  return slot == nullptr ? kNoNumber : slot->number;
}

}  // namespace korvane
