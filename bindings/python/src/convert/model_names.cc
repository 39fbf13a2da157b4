// Embedding model names from Python (model_names.h).
#include "convert/model_names.h"

#include "error_mapping.h"
#include "store/validation.h"

namespace korvane::python {

std::string validate_model_arg(std::string model) {
  unwrap(validate_model_name(model));
  return model;
}

}  // namespace korvane::python
