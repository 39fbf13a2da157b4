// The embedding writes on the write actor: one chunk of vectors upserted into a model's
// table, and the dropping and rebuilding of a model's vector index around a bulk load.
//
// Upserted rows keep the index in step one row at a time, which is what a trickle of
// writes wants; a large load drops the index first and builds it once over every row at
// the end, which is far cheaper than updating it per row.
//
// Invariants:
//  (1) A chunk is one immediate transaction: committed whole, or rolled back whole with
//      the failure as the reply (a failed rollback is ignored), the rows before the
//      failing one included.
//  (2) A chunk reads the declared dimension again in its own turn, on the write
//      connection: a model whose table changed since the caller looked is judged by what
//      the table declares now.
//  (3) The chunk's engine failures come back as the engine gave them: a concept_id that
//      names no concept is the engine's foreign-key failure (Engine, not NotFound), its
//      message completed with the model and the concept_id, which the engine omits.
//  (4) Neither index job takes a transaction: each is one statement in autocommit, so a
//      failure changes nothing. Both are exempt from the hold budget (a single statement
//      over the whole table cannot be cut).
// Requires: every model name passed the model-name rule; it is spliced into the texts.
// Threading: the handlers run on the write actor's thread; the messages are built on
// the caller's.
// Failure: ModelNotRegistered, DimMismatch, Engine.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "records.h"
#include "writer/chunk_outcome.h"
#include "writer/write_message.h"

namespace korvane {

namespace sql {
class Connection;
}

// Writes `rows` into the model's table, each replacing the vector its concept had.
// No rows: 0, nothing read. Failure: ModelNotRegistered (no table, or a column of
// another type), DimMismatch (a vector whose length is not the declared dimension),
// Engine (invariant 3). After a failure none of the rows is stored (invariant 1).
[[nodiscard]] Result<uint64_t> upsert_embedding_rows(const sql::Connection& writer,
                                                     std::string_view model,
                                                     std::span<const EmbeddingRow> rows);

// "DROP INDEX IF EXISTS" of the model's vector index. Failure: Engine.
[[nodiscard]] Status drop_embedding_index(const sql::Connection& writer, std::string_view model);

// Creates the model's vector index over every row of its table unless it exists.
// Failure: Engine.
[[nodiscard]] Status rebuild_embedding_index(const sql::Connection& writer, std::string_view model);

namespace commands {

struct UpsertEmbeddingChunk {
  static constexpr CommandKind kKind = CommandKind::UpsertEmbeddingChunk;
  static constexpr Priority kPriority = Priority::kLow;
  using Reply = Result<ChunkOutcome>;
  std::string model;               // passed the model-name rule
  std::vector<EmbeddingRow> rows;  // in the caller's order
  Reply handle(TurnContext& context);
};

struct DropEmbeddingIndex {
  static constexpr CommandKind kKind = CommandKind::DropEmbeddingIndex;
  static constexpr Priority kPriority = Priority::kLow;
  using Reply = Status;
  std::string model;  // passed the model-name rule
  Reply handle(TurnContext& context) { return drop_embedding_index(context.writer, model); }
};

struct RebuildEmbeddingIndex {
  static constexpr CommandKind kKind = CommandKind::RebuildEmbeddingIndex;
  static constexpr Priority kPriority = Priority::kLow;
  using Reply = Status;
  std::string model;  // passed the model-name rule
  Reply handle(TurnContext& context) { return rebuild_embedding_index(context.writer, model); }
};

}  // namespace commands

}  // namespace korvane
