// A* search: a cheapest path between two nodes of a subgraph along out-edges, guided by
// an optional estimate of the remaining cost. Without an estimate it is Dijkstra's
// algorithm that also returns the path.
//
// Invariants:
//  (1) The estimate is asked for, in this order of events: once for the start before
//      the loop; for every popped node that is not the goal (the stale test); for every
//      neighbour whose cost was just improved. Never for the goal when it is popped, and
//      never when an end is not a node. A caller that counts or fails on calls relies on
//      this order.
//  (2) Relaxation is strict, so of two cheapest paths the one relaxed first stands;
//      among equal priorities the smaller node id pops first (priorities compare under
//      the IEEE total order, so a stray NaN cannot corrupt the heap).
//  (3) The start never gets a predecessor, so a returned path begins at the start.
// Threading: reads one immutable subgraph and owns its working state; the estimate is
// called on the calling thread.
// Failure: none. An admissible estimate (never above the true remaining cost) gives the
// cheapest path; an inadmissible one gives a valid path that may cost more, undetected.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane {

class Subgraph;

// The estimate of the remaining cost from `node` to `goal`. It should return a finite
// number; the search finishes its loop whatever it returns. Adapters that can fail keep
// their own record of the failure and return 0.0 (the search cannot be interrupted).
class AstarHeuristic {
 public:
  virtual ~AstarHeuristic() = default;
  virtual double estimate(std::string_view node, std::string_view goal) = 0;
};

struct AstarPath {
  double cost;
  std::vector<std::string> path;  // start to goal inclusive
};

// The cheapest path found from `start` to `goal`, or none when either is not a node of
// `subgraph` or the goal is not reachable along out-edges. `heuristic` may be null: a
// zero estimate everywhere.
std::optional<AstarPath> astar(const Subgraph& subgraph, std::string_view start,
                               std::string_view goal, AstarHeuristic* heuristic = nullptr);

}  // namespace korvane
