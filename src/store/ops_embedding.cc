// The embedding model registry of the handle: the model-name rule and the dimension's
// range on the calling thread, then one message to the actor (register_model) or one
// read on the reader pool (registered_models, declared_dimension).
#include <string>
#include <utility>
#include <vector>

#include "database.h"
#include "embedding/embedding_sql.h"
#include "embedding/model_registry.h"
#include "schema/runtime_ddl.h"
#include "store/database_impl.h"
#include "store/validation.h"

namespace korvane {
namespace {

constexpr std::string_view kTablePrefix = "embeddings_";

}  // namespace

Status Database::register_model(std::string_view model, uint64_t dimension) {
  if (auto valid = validate_model_name(model); !valid) return valid;
  if (auto in_range = check_embedding_dimension(model, dimension); !in_range) return in_range;
  return impl_->request(commands::RegisterModel{std::string(model), dimension});
}

Result<std::vector<std::string>> Database::registered_models() const {
  auto tables = impl_->readers->read_one_statement(
      [](const sql::Connection& conn) { return embedding_table_names(conn); });
  if (!tables) return fail(std::move(tables.error()));
  std::vector<std::string> models;
  for (std::string& table : *tables) {
    if (!table.starts_with(kTablePrefix)) continue;
    table.erase(0, kTablePrefix.size());
    // A name no registration could have taken is never listed under a name
    // register_model would refuse.
    if (validate_model_name(table)) models.push_back(std::move(table));
  }
  return models;
}

Result<uint64_t> Database::declared_dimension(std::string_view model) const {
  if (auto valid = validate_model_name(model); !valid) return fail(std::move(valid.error()));
  auto declared = impl_->readers->read_one_statement(
      [&](const sql::Connection& conn) { return read_declared_dimension(conn, model); });
  if (!declared) return fail(std::move(declared.error()));
  if (!*declared) {
    return fail(
        errors::ModelNotRegistered{std::string(model), schema::embedding_table_name(model)});
  }
  return **declared;
}

}  // namespace korvane
