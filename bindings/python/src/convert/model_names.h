// Embedding model names from Python: the core's model-name rule, applied while the
// arguments are converted and before any other check, so that a bad name is refused
// before anything is read or queued.
//
// Invariant: a name that passes is returned exactly as given; the core's rule is the
// only rule.
// Threading: call with the interpreter lock held.
// Failure: InvalidModelNameError, raised through the error mapping (a core error, so it
// carries `written` = None and the variant's attributes).
#pragma once

#include <string>

namespace korvane::python {

// The model-name rule; InvalidModelNameError when refused. Returns the name as given.
std::string validate_model_arg(std::string model);

}  // namespace korvane::python
