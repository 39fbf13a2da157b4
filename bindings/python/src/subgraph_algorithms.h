// The graph algorithms as methods of the Python Subgraph: dijkstra, astar, scc, k_core,
// modularity and louvain, and the adapter through which astar calls a Python heuristic.
//
// Invariants:
//  (1) Every argument is converted, and refused with the argument error naming it,
//      before the interpreter lock is released or the search begins.
//  (2) An algorithm without a Python callback runs with the interpreter lock released,
//      on its own reference to the core subgraph, and touches no Python object until it
//      has the lock back; several threads may run algorithms on one Subgraph at once.
//  (3) astar with a heuristic holds the lock throughout. Its adapter keeps one error
//      slot per search: the first failure of the heuristic (it raised, returned a
//      non-number, or returned NaN or an infinity) is stored and turns that and every
//      later estimate into 0.0 without calling Python again; the search ends normally
//      and the method then raises the stored error, discarding the result.
// Threading: defined at import with the interpreter lock held.
// Failure: argument errors as convert/arguments.h says; a heuristic's failure as (3).
#pragma once

#include "values_graph.h"

namespace korvane::python {

// Adds the algorithm methods to the Subgraph class being built.
void def_subgraph_algorithms(SubgraphClass& cls);

}  // namespace korvane::python
