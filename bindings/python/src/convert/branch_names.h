// Branch names from Python: the core's branch-name rule, applied at the boundary so that
// a bad name is refused before anything is queued.
//
// Invariant: a name that passes is returned exactly as given (no normalisation); the
// core's rule is the only rule.
// Threading: call with the interpreter lock held.
// Failure: InvalidBranchIdError, raised through the error mapping (a core error, so it
// carries `written` = None and the variant's attributes).
#pragma once

#include <string>

namespace korvane::python {

// The branch-name rule; InvalidBranchIdError when refused. Returns the name as given.
std::string validate_branch_arg(std::string name);

}  // namespace korvane::python
