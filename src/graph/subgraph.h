// Subgraph: a loaded neighbourhood held in memory. The hydrated concepts keyed by id, the
// edges of each endpoint in both directions, and one string table through which every
// repeated text (ids, edge types, instants) is stored once and named by a 32-bit number.
//
// Invariants of a loaded subgraph (the loader establishes them with prune_to_hydrated):
//  (1) Every endpoint that holds an out or an in list is a node, and every `other` of
//      every list entry names a node; no endpoint holds an empty list.
//  (2) An edge is in the out list of its source exactly when it is in the in list of its
//      target. Parallel edges each have their own entries; a self-loop is in both lists
//      of its node.
//  (3) Lists keep the order the edges were added in (the loader adds them in source,
//      target, edge type order).
//  (4) String numbers are handed out 0, 1, 2, ... in order of first interning and never
//      reused; the table keeps strings of edges that a prune dropped, and interned bytes
//      keep charging them.
//  (5) Every iteration that the accessors promise in id order goes by ascending byte
//      order of the ids.
//  (6) The lists live in one of two forms: per endpoint while the loader adds edges,
//      and, once prune_to_hydrated or add_edges_and_prune has run, sealed into one
//      array per direction in id order until the next change. The accessors answer the
//      same from either.
// Threading: built by one thread; once loaded it is never changed, and any number of
// threads may read it at once. Views and pointers it hands out stay valid while the
// subgraph lives and is not changed.
// Failure: nothing here fails but insert_bare_nodes, which reports the byte budget.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace korvane {

class DenseGraph;

// One adjacency entry. `other` is the other end: the target in an out list, the source
// in an in list. The texts are string numbers of the subgraph that holds the entry.
struct InternedEdge {
  double weight;
  uint32_t other;
  uint32_t edge_type;
  uint32_t valid_from;
  uint32_t valid_to;
};

// One hydrated concept; its id is the key it is held under. `valid_to` holds the open
// sentinel as stored. `content` and `extra` are absent unless the load asked for them.
struct NodeData {
  std::string title;
  std::string valid_from;
  std::string valid_to;
  std::optional<std::string> content;
  std::optional<std::string> embedding_model;
  std::optional<std::string> extra;

  friend bool operator==(const NodeData&, const NodeData&) = default;
};

// An adjacency entry with its texts resolved. `node` is the other end of the edge.
struct EdgeRef {
  std::string node;
  std::string edge_type;
  double weight = 0.0;
  std::string valid_from;
  std::string valid_to;

  friend bool operator==(const EdgeRef&, const EdgeRef&) = default;
};

class Subgraph {
 public:
  // The costs the payload estimate charges (the loader's running sum uses the same).
  static constexpr uint64_t kEntryCost = 24;             // one adjacency entry
  static constexpr uint64_t kEdgeCost = 2 * kEntryCost;  // an edge: its two entries
  static constexpr uint64_t kNodeCost = 144;             // a node, before its texts
  static constexpr uint64_t kStringCost = 28;            // a new string, plus 2 per byte
  static constexpr uint32_t kNoNumber = UINT32_MAX;

  struct Interned {
    uint32_t number;
    uint64_t cost;  // 0 when the string was already in the table
  };

  Subgraph() = default;
  Subgraph(const Subgraph&) = delete;  // the string index views the table: no copies
  Subgraph& operator=(const Subgraph&) = delete;
  Subgraph(Subgraph&&) noexcept = default;
  Subgraph& operator=(Subgraph&&) noexcept = default;

  // ---- Building (the loader only) ----

  // The number of `text`, interning it when new; a new string also adds its cost to the
  // interned bytes (invariant (4)). Requires: fewer than 2^32 - 1 strings already held
  // (each costs at least 28 bytes, so no byte budget a machine can hold reaches it).
  Interned intern(std::string_view text);

  // Interns source, target, edge type, valid_from and valid_to in that order, appends the
  // edge to the out list of `source` and the in list of `target`, and returns 48 plus the
  // interning costs of the five strings.
  uint64_t add_edge(std::string_view source, std::string_view target, std::string_view edge_type,
                    double weight, std::string_view valid_from, std::string_view valid_to);

  // An edge whose texts are already interned: `entry.other` is the target.
  struct NumberedEdge {
    uint32_t source;
    InternedEdge entry;
  };

  // What add_edge of each of `edges` in order, then prune_to_hydrated, would leave, laid
  // out in the sealed form at once: for a loader that hydrates its nodes before it hands
  // over the edges. Requires: every number names a string of this subgraph. Charges
  // nothing: the edges cost what add_edge returns for them less the interning, which
  // intern charged.
  void add_edges_and_prune(std::span<const NumberedEdge> edges);

  // Holds `node` under `id` (replacing a node already held there) and returns its cost,
  // as node_cost gives it. Ids given in ascending order are held in constant time each.
  uint64_t insert_node(std::string id, NodeData node);

  // 144 plus the lengths of the id, title, instants and of the optional texts present.
  static uint64_t node_cost(std::string_view id, const NodeData& node);

  // For each id in order: holds a bare node (empty title and instants, no optional text)
  // under it, adds 144 plus the id's length to `estimate`, and fails with
  // SubgraphTooLarge(estimate, budget) as soon as the estimate exceeds `budget`; the
  // nodes inserted before the failure stay.
  [[nodiscard]] Status insert_bare_nodes(std::span<const std::string> ids, uint64_t& estimate,
                                         uint64_t budget);

  // Drops the lists of endpoints that are not nodes and, from the rest, the entries
  // whose other end is not a node (keeping their order); a list left empty goes too.
  // Establishes invariant (1).
  void prune_to_hydrated();

  // ---- Accessors (an id that is not a node is answered, never refused) ----

  size_t node_count() const { return nodes_.size(); }
  bool contains(std::string_view id) const { return nodes_.find(id) != nodes_.end(); }
  // The node held under `id`, or null.
  const NodeData* node(std::string_view id) const;
  // The nodes in id order.
  const std::map<std::string, NodeData, std::less<>>& nodes() const { return nodes_; }

  // The out (in) list of `id` in its order; empty when it has none.
  std::span<const InternedEdge> out_edges(std::string_view id) const;
  std::span<const InternedEdge> in_edges(std::string_view id) const;
  // The same, for the string number of an endpoint (empty for kNoNumber or a number
  // that holds no list).
  std::span<const InternedEdge> out_edges_of(uint32_t number) const;
  std::span<const InternedEdge> in_edges_of(uint32_t number) const;
  // The ids holding an out (in) list, in id order.
  std::vector<std::string_view> out_adjacency_ids() const;
  std::vector<std::string_view> in_adjacency_ids() const;

  // Length of the out list plus length of the in list: a self-loop counts twice.
  uint64_t degree(std::string_view id) const;
  // The out weights summed in list order, the in weights likewise, each from negative
  // zero, then added.
  double weighted_degree(std::string_view id) const;
  // Every edge's weight once, from the out lists in id order and list order, starting
  // from negative zero.
  double total_weight() const;
  uint64_t edge_count() const;
  // Per node 144 plus the lengths of its id and texts; 24 per entry of every list; plus
  // interned bytes. Linear in nodes plus edges.
  uint64_t estimated_bytes() const;
  // Whether invariant (1) holds.
  bool is_closed() const;
  EdgeRef resolve_edge(const InternedEdge& entry) const;

  // ---- The string table ----

  size_t string_count() const { return strings_.size(); }
  // Requires: number < string_count().
  const std::string& string_at(uint32_t number) const { return strings_[number]; }
  // The number of `text`, or kNoNumber when it was never interned.
  uint32_t number_of(std::string_view text) const;
  uint64_t interned_bytes() const { return interned_bytes_; }

  // The dense form the algorithms run on (graph/dense_graph.h). It borrows this
  // subgraph's ids: it must not outlive it.
  DenseGraph to_dense() const;

 private:
  friend class DenseGraph;

  struct Lists {
    std::vector<InternedEdge> out;
    std::vector<InternedEdge> in;
  };
  static constexpr uint32_t kNoLists = UINT32_MAX;

  // Both representations below, behind one interface.
  std::span<const InternedEdge> list_of(uint32_t number, bool out) const;
  // Calls visit(number, out list, in list) for every endpoint holding a list (in no
  // particular order).
  template <class Visit>
  void for_each_endpoint(Visit visit) const;
  Lists& lists_for(uint32_t number);
  std::vector<std::string_view> adjacency_ids(bool out) const;
  // Per string number, whether it names a node.
  std::vector<bool> node_mask() const;
  // Moves the lists into the sealed arrays, and back (before any change).
  // The nodes in id order with their string numbers, and each number's position.
  void number_nodes();
  void seal();
  void unseal();

  // An open-addressing table over the string numbers: a load interns several texts
  // per edge, and a node-based map paid an allocation per string and a pointer chase
  // per look-up.
  struct IndexSlot {
    uint32_t tag;     // the upper half of the text's hash
    uint32_t number;  // kNoNumber: empty
  };
  static uint64_t hash_of(std::string_view text);
  // The slot holding `text`, or the empty slot where it would go.
  IndexSlot& find_slot(std::string_view text, uint64_t hash);
  const IndexSlot* find_slot(std::string_view text) const;
  void grow_index();

  // A deque, so that views of the texts handed out survive growth.
  std::deque<std::string> strings_;
  std::vector<IndexSlot> index_;  // text -> its number; a power of two, at most half full
  uint64_t interned_bytes_ = 0;
  std::map<std::string, NodeData, std::less<>> nodes_;

  // While the loader builds: per string number, the slot of its lists in lists_, or
  // kNoLists (only endpoints pay for lists, not edge types or instants).
  std::vector<uint32_t> lists_slot_;
  std::vector<Lists> lists_;

  // Once prune_to_hydrated has run and until the next change (then lists_ is empty):
  // every list in one array per direction, the nodes in id order, so the dense form
  // is laid out by sequential passes instead of one heap block per endpoint.
  bool sealed_ = false;
  std::vector<std::string_view> sealed_ids_;  // the node ids in id order (views of keys)
  std::vector<uint32_t> sealed_numbers_;      // per node position, its number or kNoNumber
  std::vector<uint32_t> position_of_;         // per string number, its node position or kNoLists
  std::vector<uint32_t> sealed_out_offsets_;  // per node position, n + 1 values
  std::vector<uint32_t> sealed_in_offsets_;
  std::vector<InternedEdge> sealed_out_;
  std::vector<InternedEdge> sealed_in_;
};

}  // namespace korvane
