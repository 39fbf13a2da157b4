// The embedding chunk and the index jobs.
#include "embedding/embedding_writes.h"

#include <utility>

#include "embedding/embedding_sql.h"
#include "embedding/model_registry.h"
#include "schema/runtime_ddl.h"
#include "sql/connection.h"
#include "sql/engine_error.h"
#include "sql/statement.h"
#include "sql/statement_cache.h"
#include "sql/transaction.h"
#include "util/enum_index.h"
#include "util/quote.h"
#include "vector/embedding_blob.h"

namespace korvane {
namespace {

Status upsert_row(sql::Statement& stmt, const EmbeddingRow& row, uint64_t dimension,
                  std::string_view model) {
  using enum EmbeddingUpsertParam;
  // The vector is encoded before the statement is touched, so a row that cannot be encoded fails
  // with nothing bound or run for it.
  auto blob = embedding_blob(row.vector, dimension, model);
  if (!blob) return fail(std::move(blob.error()));
  stmt.reset();
  Status bound = stmt.bind_text(index_of(concept_id), row.concept_id);
  // The bytes live until the step below is done, and reset() comes before the next bind.
  if (bound) bound = stmt.bind_blob_borrowed(index_of(embedding), *blob);
  // One check covers both binds, since the blob is bound only if the concept id was.
  if (!bound) return bound;
  Status ran = stmt.run();
  // The outcome is already saved in `ran`, so the statement is reset after a failed run too, and
  // while `blob` still exists.
  stmt.reset();
  return ran;
}

// Invariant (3): the engine's refusal keeps its class and code, and says which row.
DbError naming_the_row(DbError error, const EmbeddingRow& row, std::string_view model) {
  // Any other error passes through unchanged. This test also has to come first because the next
  // line dereferences the engine error without checking it.
  if (!sql::is_foreign_key_refusal(error)) return error;
  EngineError named = *sql::engine_error_of(error);
  named.message += ": the embedding of model " + quote_text(model) + " names concept " +
                   quote_text(row.concept_id) + ", which does not exist";
  return errors::Engine{std::move(named)};
}

}  // namespace

Result<uint64_t> upsert_embedding_rows(const sql::Connection& writer, std::string_view model,
                                       std::span<const EmbeddingRow> rows) {
  // An empty chunk returns before the registry is read, so it succeeds with 0 even for a model
  // that is not registered.
  if (rows.empty()) return 0;
  auto declared = read_declared_dimension(writer, model);  // invariant (2)
  if (!declared) return fail(std::move(declared.error()));
  // The read itself succeeded here; an empty optional means the model has no declared dimension to
  // encode against.
  if (!*declared) {
    return fail(
        errors::ModelNotRegistered{std::string(model), schema::embedding_table_name(model)});
  }
  // An immediate transaction takes the write lock at the start, so contention shows up here and
  // not at the first row.
  auto transaction = sql::Transaction::begin(writer, sql::Transaction::Behavior::kImmediate);
  if (!transaction) return fail(std::move(transaction.error()));
  // Declared after the transaction, the lease is destroyed before it on every return path. One
  // statement serves all the rows.
  auto stmt = writer.cached(embedding_upsert_sql(model));
  if (!stmt) return fail(std::move(stmt.error()));  // the guard rolls back
  for (const EmbeddingRow& row : rows) {
    // The first bad row ends the chunk: if the third of three fails, the two already written are
    // undone as well. The rollback's own result is dropped so that the caller gets the row's
    // error.
    if (auto written = upsert_row(**stmt, row, **declared, model); !written) {
      (void)transaction->rollback();  // invariant (1)
      return fail(naming_the_row(std::move(written.error()), row, model));
    }
  }
  if (auto committed = transaction->commit(); !committed) return fail(std::move(committed.error()));
  // This counts rows handled, not concepts stored: two rows with the same concept id count as 2
  // but leave one stored row, holding the later vector.
  return static_cast<uint64_t>(rows.size());
}

Status drop_embedding_index(const sql::Connection& writer, std::string_view model) {
  // IF EXISTS makes dropping an absent index a success, so the job can be repeated.
  return writer.execute("DROP INDEX IF EXISTS " + schema::embedding_index_name(model));
}

Status rebuild_embedding_index(const sql::Connection& writer, std::string_view model) {
  // Only the schema's index definition is run; this function issues no drop of its own.
  return writer.execute(schema::embedding_index_ddl(model));
}

Result<ChunkOutcome> commands::UpsertEmbeddingChunk::handle(TurnContext& context) {
  // A count comes back only after the commit, so a failed chunk yields an error and never a
  // partial count.
  auto written = upsert_embedding_rows(context.writer, model, rows);
  if (!written) return fail(std::move(written.error()));
  return ChunkOutcome{*written, {}};  // HoldTimer::finish adds the hold
}

}  // namespace korvane
