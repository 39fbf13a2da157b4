// Shortest-path distances from one node of a subgraph, following out-edges and adding
// edge weights (Dijkstra's algorithm; a 4-ary heap holding each node once, lowered in
// place when a shorter path is found).
//
// Invariants:
//  (1) The result holds exactly the nodes reached at a finite distance, start at 0.0,
//      in id order; an unreached node is absent, never present at infinity.
//  (2) Relaxation is strict: a later path of equal length changes nothing, so
//      zero-weight cycles end.
//  (3) Equal distances leave the heap in id order (dense index order).
// Threading: a pure function of one immutable subgraph; any number may run at once.
// Failure: none. Requires: no weight is negative or NaN (the loader refuses them);
// +infinity is allowed and never carries a path.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvane {

class Subgraph;

// (node id, distance) pairs in ascending id order.
using Distances = std::vector<std::pair<std::string, double>>;

// Distances from `start`; empty when `start` is not a node of `subgraph`.
Distances dijkstra(const Subgraph& subgraph, std::string_view start);

// (node position, distance) pairs in ascending position order, where a node's position
// is its place in the subgraph's id order (Subgraph::nodes(), the dense index).
struct PositionDistance {
  uint32_t position;
  double distance;
};
using PositionDistances = std::vector<PositionDistance>;

// The same distances as dijkstra, with nodes named by position: for callers that keep
// their own objects per node (the Python layer's id strings) and need no id copies.
PositionDistances dijkstra_positions(const Subgraph& subgraph, std::string_view start);

}  // namespace korvane
