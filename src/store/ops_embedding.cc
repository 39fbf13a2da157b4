// The embedding model registry of the handle and its writes: the model-name rule and the
// dimension's range on the calling thread, then one message to the actor
// (register_model), one read on the reader pool (registered_models,
// declared_dimension), or the chunk loop (upsert_embeddings, bulk_embeddings).
#include <expected>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "database.h"
#include "embedding/embedding_sql.h"
#include "embedding/embedding_writes.h"
#include "embedding/model_registry.h"
#include "schema/runtime_ddl.h"
#include "store/bulk_driver.h"
#include "store/database_impl.h"
#include "store/validation.h"

namespace korvane {
namespace {

constexpr std::string_view kTablePrefix = "embeddings_";

BulkResult refused(DbError error) {
  return std::unexpected(BulkFailure{std::move(error), 0});
}

// Every vector measured against the dimension the model declares now, on a reader, so
// that a load with one wrong vector queues nothing. The chunks measure again in their
// own turns, against what the table declares then.
Status check_dimensions(const Database& db, std::string_view model,
                        std::span<const EmbeddingRow> rows) {
  auto dimension = db.declared_dimension(model);
  if (!dimension) return fail(std::move(dimension.error()));
  for (const EmbeddingRow& row : rows) {
    if (row.vector.size() != *dimension) {
      return fail(errors::DimMismatch{row.vector.size(), *dimension, std::string(model)});
    }
  }
  return {};
}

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

BulkResult Database::upsert_embeddings(std::string_view model, std::vector<EmbeddingRow> rows,
                                       BulkHooks hooks) {
  if (auto valid = validate_model_name(model); !valid) return refused(std::move(valid.error()));
  if (rows.empty()) return 0;
  if (auto checked = check_dimensions(*this, model, rows); !checked) {
    return refused(std::move(checked.error()));
  }
  return detail::run_chunked(
      *impl_, std::move(rows), kChunkRowsEmbeddings, hooks, [&](std::vector<EmbeddingRow> chunk) {
        return commands::UpsertEmbeddingChunk{std::string(model), std::move(chunk)};
      });
}

BulkResult Database::bulk_embeddings(std::string_view model, std::vector<EmbeddingRow> rows,
                                     BulkHooks hooks) {
  if (auto valid = validate_model_name(model); !valid) return refused(std::move(valid.error()));
  // The model is read before the empty list returns: a misspelt name never passes.
  if (auto checked = check_dimensions(*this, model, rows); !checked) {
    return refused(std::move(checked.error()));
  }
  if (rows.empty()) return 0;
  // Nothing was dropped when the drop failed, so there is nothing to rebuild either.
  if (auto dropped = impl_->request(commands::DropEmbeddingIndex{std::string(model)}); !dropped) {
    return refused(std::move(dropped.error()));
  }
  BulkResult loaded = detail::run_chunked(
      *impl_, std::move(rows), kChunkRowsEmbeddings, hooks, [&](std::vector<EmbeddingRow> chunk) {
        return commands::UpsertEmbeddingChunk{std::string(model), std::move(chunk)};
      });
  // The index comes back whatever the loop answered, a failure or a cancel included: a
  // model left without it would answer every search by a full scan.
  auto rebuilt = impl_->request(commands::RebuildEmbeddingIndex{std::string(model)});
  if (rebuilt) return loaded;
  // The rebuild's failure is the one the caller must act on (the index is missing); the
  // rows the loop committed stay and are counted.
  const uint64_t written = loaded ? *loaded : loaded.error().written;
  return std::unexpected(BulkFailure{std::move(rebuilt.error()), written});
}

}  // namespace korvane
