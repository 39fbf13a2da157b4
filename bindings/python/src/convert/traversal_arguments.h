// The arguments that shape a walk, shared by the traversal methods and by the
// neighbourhood of search_filtered, so both refuse the same values with the same text.
//
// Threading: call with the interpreter lock held.
// Failure: TypeError naming the argument (or the element, as "edge_types[2]"), or
// ValueError for a NaN weight floor.
#pragma once

#include <string>
#include <vector>

#include "convert/arguments.h"

namespace korvane::python {

// None (or not given): no types. A str is refused, so that one type name is never read
// as a list of one-letter types; any other sequence must hold str only.
std::vector<std::string> arg_edge_types(const Argument& argument);

// A weight floor: a real number that is not NaN (a NaN floor would let no edge through,
// and the walk would answer as if the start had no edges).
double arg_weight_floor(const Argument& argument);

}  // namespace korvane::python
