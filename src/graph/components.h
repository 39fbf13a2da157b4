// Strongly connected components and the k-core of a subgraph.
//
// Invariants:
//  (1) scc puts every node in exactly one component (a node on no cycle is a component
//      of one); members are in id order and components are ordered by their member
//      lists, that is by smallest member id.
//  (2) k_core treats edges as undirected: a node's degree is its out-edge count plus its
//      in-edge count (parallel edges each count, a self-loop counts twice), and nodes
//      below k are removed until none is; each incident edge lowers a degree at most
//      once, so degrees never go below zero.
// Threading: pure functions of one immutable subgraph; any number may run at once.
// Failure: none. Both are linear in nodes plus edges and use explicit stacks, so a deep
// graph cannot overflow the call stack.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace korvane {

class Subgraph;

std::vector<std::vector<std::string>> scc(const Subgraph& subgraph);

// The ids of the k-core in id order: k = 0 keeps every node.
std::vector<std::string> k_core(const Subgraph& subgraph, uint64_t k);

// The same results with nodes named by position, a node's place in the subgraph's id
// order (Subgraph::nodes(), the dense index): for callers that keep their own objects
// per node and need no id copies.
std::vector<std::vector<uint32_t>> scc_positions(const Subgraph& subgraph);
std::vector<uint32_t> k_core_positions(const Subgraph& subgraph, uint64_t k);

}  // namespace korvane
