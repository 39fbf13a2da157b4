// The Database methods of the embedding model registry (register_model,
// registered_models, declared_dimension) and of the embedding writes (upsert_embeddings,
// bulk_embeddings, chunked loads with the hooks of bulk_hooks.h). Each has the shape methods.h
// describes; a model argument goes through the model-name rule as soon as it is a str, before any
// other argument is converted.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "bulk_hooks.h"
#include "convert/arguments.h"
#include "convert/embeddings.h"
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

// The name rule runs before `dim` is converted, so a call with both wrong reports the name.
py::object register_model(PyDatabase& self, const py::args& args, const py::kwargs& kwargs) {
  const auto a = bind<kRegisterModel>(args, kwargs);
  std::string model = validate_model_arg(a.str("model"));
  // This converts to an unsigned 64-bit integer only; the 1..65536 range is not tested in this
  // function but left to db.register_model.
  const uint64_t dim = arg_uint64(a.arg("dim"));
  // There is no value to return, yet the result still has to go through unwrap_call, which turns a
  // failure into an exception. Without it a refused registration would look like success.
  unwrap_call(self.with_handle([&](Database& db) { return db.register_model(model, dim); }));
  return py::none();
}

// ---- registered_models ----

constexpr auto kRegisteredModels = method_signature("registered_models");
constexpr std::string_view kRegisteredModelsDoc =
    "The names of every registered embedding model, in name order. Read from the schema at "
    "each call (a model exists when its table does), never from a cache; never waits for "
    "the write actor.";

// The names come back as C++ strings and are turned into a Python list after the guarded call has
// ended.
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

// The name is checked first, so a malformed name gets the name error, while a well-formed but
// unknown one reaches the engine and gets its not-registered error.
py::object declared_dimension(PyDatabase& self, const py::args& args, const py::kwargs& kwargs) {
  const auto a = bind<kDeclaredDimension>(args, kwargs);
  const std::string model = validate_model_arg(a.str("model"));
  return py::int_(
      unwrap_call(self.with_handle([&](Database& db) { return db.declared_dimension(model); })));
}

// ---- upsert_embeddings, bulk_embeddings ----

constexpr auto kUpsertEmbeddings =
    method_signature("upsert_embeddings", param("model"), param("rows"),
                     keyword_only("progress", "None"), keyword_only("cancel", "None"));
constexpr std::string_view kUpsertEmbeddingsDoc =
    "Writes each (concept_id, embedding) pair of `rows` into the model's table in chunks of "
    "30, each chunk one transaction, replacing a concept's earlier vector, and returns how "
    "many were written; the model's vector index is kept up to date row by row. An embedding "
    "is packed little-endian float32 bytes, a float32 or float64 buffer (a NumPy array is "
    "read without a Python object per element) or a sequence of numbers. Before anything is "
    "written every vector is checked: NaN or an infinity raises ValueError, a length other "
    "than the model's dimension DimMismatchError, an unregistered model "
    "ModelNotRegisteredError. A concept_id that names no concept fails its chunk with "
    "EngineError; the chunks before it stay, and `written` counts their rows. `progress` and "
    "`cancel` as for bulk_import.";

constexpr auto kBulkEmbeddings =
    method_signature("bulk_embeddings", param("model"), param("rows"),
                     keyword_only("progress", "None"), keyword_only("cancel", "None"));
constexpr std::string_view kBulkEmbeddingsDoc =
    "As upsert_embeddings, for large loads: drops the model's vector index, writes the rows, "
    "then builds the index once over the whole table, which is much faster than keeping it "
    "up to date row by row. The index is built again however the load ends (finished, "
    "failed part-way or cancelled). Should that rebuild fail, its EngineError is raised (or, "
    "when the progress callable raised, attached to that exception as __cause__).";

// The pairs of `rows`, each embedding converted and checked finite. `method` names the
// call in the TypeError for an item that is no (str, embedding) tuple.
std::vector<EmbeddingRow> embedding_rows(py::handle rows, std::string_view method) {
  // The message is built once, ahead of the loop, since it does not depend on the item that fails.
  const std::string not_a_pair =
      std::string(method) + " takes a sequence of (concept_id, embedding) pairs";
  std::vector<EmbeddingRow> out;
  // A str counts as a sequence in Python, but its characters can never be pairs, so no room is
  // reserved for it. The loop below then refuses its first character with the TypeError.
  if (PySequence_Check(rows.ptr()) && !PyUnicode_Check(rows.ptr())) {
    const Py_ssize_t size = PySequence_Size(rows.ptr());
    if (size > 0) out.reserve(static_cast<size_t>(size));
    // As the reservation is optional, a failing length is ignored, and the pending Python error
    // must be cleared before more Python calls are made.
    if (size < 0) PyErr_Clear();
  }
  // Iterating rather than indexing lets a generator serve as `rows`.
  for (py::handle item : py::iter(rows)) {
    // The order of the tests matters: the GET_SIZE and GET_ITEM macros do not check their
    // argument, so the type test must come first and the size test before item 0 is read. A list
    // such as ["c1", vector] is refused; only a tuple passes.
    if (!PyTuple_Check(item.ptr()) || PyTuple_GET_SIZE(item.ptr()) != 2 ||
        !PyUnicode_Check(PyTuple_GET_ITEM(item.ptr(), 0))) {
      throw py::type_error(not_a_pair);
    }
    // Taken before the push, this is the position of the current pair, so a NaN in the third pair
    // is reported as rows[2][1].
    const size_t index = out.size();
    // The tuple's items are borrowed references, valid while the iterator still holds the item, so
    // both are converted to C++ values within this pass of the loop.
    EmbeddingRow row{utf8_of(PyTuple_GET_ITEM(item.ptr(), 0)),
                     coerce_embedding(PyTuple_GET_ITEM(item.ptr(), 1))};
    // Only finiteness is checked here. The model's dimension is not known to this function, so
    // comparing lengths is left to the engine call.
    require_finite_embedding(row.vector, "rows[" + std::to_string(index) + "][1]");
    out.push_back(std::move(row));
  }
  return out;
}

using EmbeddingLoad = BulkResult (Database::*)(std::string_view, std::vector<EmbeddingRow>,
                                               BulkHooks);

// The arguments in their order: model (a str), progress, cancel, the model-name rule,
// then the rows.
template <const auto& kSig>
py::object run_embedding_load(PyDatabase& self, const py::args& args, const py::kwargs& kwargs,
                              EmbeddingLoad load, std::string_view method) {
  // The signature is a template parameter because bind needs it at compile time; the two loads
  // share everything else through ordinary arguments.
  const auto a = bind<kSig>(args, kwargs);
  std::string model = a.str("model");
  // Built between reading `model` as a str and applying the name rule, so a bad `cancel` is
  // reported ahead of a malformed model name, but after a `model` that is no str.
  BulkCall call(a.get("progress"), a.arg("cancel"));
  model = validate_model_arg(std::move(model));
  // Converting the rows comes last because it may walk a large input; the cheaper refusals above
  // then cost nothing of that work.
  std::vector<EmbeddingRow> rows = embedding_rows(a.get("rows"), method);
  // `load` is a pointer to a Database member, called on the handle's database. The rows are moved
  // in, so the lambda can run only once, and `call` has to stay alive until finish has read the
  // outcome.
  const BulkResult outcome = unwrap_call(self.with_handle(
      [&](Database& db) { return (db.*load)(model, std::move(rows), call.hooks()); }));
  return py::int_(call.finish(outcome));
}

// The text passed last appears in the TypeError for a bad pair, so it must match the Python name
// of the method.
py::object upsert_embeddings(PyDatabase& self, const py::args& args, const py::kwargs& kwargs) {
  return run_embedding_load<kUpsertEmbeddings>(self, args, kwargs, &Database::upsert_embeddings,
                                               "upsert_embeddings");
}

// Signature, member pointer and name must all be those of the bulk variant. Both members have the
// same type, so the compiler would not notice a mix-up with upsert_embeddings.
py::object bulk_embeddings(PyDatabase& self, const py::args& args, const py::kwargs& kwargs) {
  return run_embedding_load<kBulkEmbeddings>(self, args, kwargs, &Database::bulk_embeddings,
                                             "bulk_embeddings");
}

}  // namespace

// The two load entries are thin wrappers over run_embedding_load, so a change to argument order or
// error order there shows up in both.
void def_embedding_methods(DatabaseClass& cls) {
  def_method(cls, kRegisterModel, &register_model, kRegisterModelDoc);
  def_method(cls, kRegisteredModels, &registered_models, kRegisteredModelsDoc);
  def_method(cls, kDeclaredDimension, &declared_dimension, kDeclaredDimensionDoc);
  def_method(cls, kUpsertEmbeddings, &upsert_embeddings, kUpsertEmbeddingsDoc);
  def_method(cls, kBulkEmbeddings, &bulk_embeddings, kBulkEmbeddingsDoc);
}

}  // namespace korvane::python
