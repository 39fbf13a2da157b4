// Modularity of a partition and community detection by local moving, both treating the
// directed, weighted graph as undirected.
//
// Definitions, over the dense form: m is the total edge weight (each directed edge once,
// self-loops included); k[i] is node i's strength (out plus in weights, a self-loop
// twice); a partition gives each node an optional label.
//
// Invariants:
//  (1) modularity is the weighted Newman-Girvan value: the sum over labels, in ascending
//      label order, of in[c]/m - (tot[c]/2m)^2, where tot[c] sums k over the nodes
//      labelled c and in[c] the weights of edges with both ends labelled c. It is 0.0
//      when m is zero. Unlabelled nodes count only in m.
//  (2) louvain is the local-moving phase alone (no aggregation): nodes visited in id
//      order move at once to the neighbouring label of greatest gain when it exceeds
//      1e-12, the smallest label winning a tie; sweeps repeat while a node moved, at most
//      100. Labels are then renumbered 0, 1, 2, ... by first appearance in id order.
//  (3) Both are deterministic: the same subgraph gives the same answer, bit for bit.
// Threading: pure functions of one immutable subgraph; any number may run at once.
// Failure: none.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace korvane {

class Subgraph;

using CommunityLabels = std::vector<std::pair<std::string, uint64_t>>;

// The modularity of the partition `communities` (id, label). Ids that are not nodes are
// ignored; when an id is listed twice its later label holds.
double modularity(const Subgraph& subgraph,
                  std::span<const std::pair<std::string, uint64_t>> communities);

// Every node with its community label, in id order. Without edge weight every node keeps
// its own index.
CommunityLabels louvain(const Subgraph& subgraph);

// The labels of louvain alone, entry i for the node at position i of the subgraph's id
// order (Subgraph::nodes(), the dense index): for callers that keep their own objects
// per node and need no id copies.
std::vector<uint64_t> louvain_positions(const Subgraph& subgraph);

}  // namespace korvane
