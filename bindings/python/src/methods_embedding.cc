// The Database methods of the embedding model registry: register_model,
// registered_models and declared_dimension. Each has the shape methods.h describes; a
// model argument goes through the model-name rule as soon as it is a str, before any
// other argument is converted.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "convert/arguments.h"
#include "convert/model_names.h"
#include "convert/texts.h"
#include "methods.h"
#include "registry.h"

namespace korvane::python {
namespace {

// ---- register_model ----

constexpr auto kRegisterModel = method_signature("register_model", param("model"), param("dim"));
constexpr std::string_view kRegisterModelDoc =
    "Registers the embedding model `model` with vectors of `dim` float32 values: creates its "
    "table embeddings_<model> and the table's vector index. Registering a model again with "
    "the same dimension changes nothing; with another dimension it raises DimMismatchError "
    "(got the new dimension, expected the registered one) and the table is kept. A model "
    "name is 1 to 48 characters of [a-z][a-z0-9_]*, else InvalidModelNameError; a dimension "
    "outside 1..65536 raises DimMismatchError (expected the bound it crossed) before "
    "anything is written.";

py::object register_model(PyDatabase& self, const py::args& args, const py::kwargs& kwargs) {
  const auto a = bind<kRegisterModel>(args, kwargs);
  std::string model = validate_model_arg(a.str("model"));
  const uint64_t dim = arg_uint64(a.arg("dim"));
  unwrap_call(self.with_handle([&](Database& db) { return db.register_model(model, dim); }));
  return py::none();
}

// ---- registered_models ----

constexpr auto kRegisteredModels = method_signature("registered_models");
constexpr std::string_view kRegisteredModelsDoc =
    "The names of every registered embedding model, in name order. Read from the schema at "
    "each call (a model exists when its table does), never from a cache; never waits for "
    "the write actor.";

py::object registered_models(PyDatabase& self) {
  return py_text_list(
      unwrap_call(self.with_handle([](Database& db) { return db.registered_models(); })));
}

// ---- declared_dimension ----

constexpr auto kDeclaredDimension = method_signature("declared_dimension", param("model"));
constexpr std::string_view kDeclaredDimensionDoc =
    "The number of float32 values in every vector of `model`, as its table declares it. "
    "Raises ModelNotRegisteredError for a model that was never registered. Read afresh at "
    "each call; never waits for the write actor.";

py::object declared_dimension(PyDatabase& self, const py::args& args, const py::kwargs& kwargs) {
  const auto a = bind<kDeclaredDimension>(args, kwargs);
  const std::string model = validate_model_arg(a.str("model"));
  return py::int_(
      unwrap_call(self.with_handle([&](Database& db) { return db.declared_dimension(model); })));
}

}  // namespace

void def_embedding_methods(DatabaseClass& cls) {
  def_method(cls, kRegisterModel, &register_model, kRegisterModelDoc);
  def_method(cls, kRegisteredModels, &registered_models, kRegisteredModelsDoc);
  def_method(cls, kDeclaredDimension, &declared_dimension, kDeclaredDimensionDoc);
}

}  // namespace korvane::python
