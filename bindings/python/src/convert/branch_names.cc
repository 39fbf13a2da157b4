// Branch names from Python (branch_names.h).
#include "convert/branch_names.h"

#include "error_mapping.h"
#include "store/validation.h"

namespace korvane::python {

std::string validate_branch_arg(std::string name) {
  unwrap(BranchId::parse(name));
  return name;
}

}  // namespace korvane::python
