// The embedding model registry: what dimension a model declares, and the registration
// that creates a model's table and vector index.
//
// There is no registry table: a model exists exactly when its table `embeddings_<model>`
// exists (names from schema/runtime_ddl.h), and its dimension is the n of the
// F32_BLOB(n) type declared for that table's `embedding` column. Reading the schema at
// every question keeps the number a caller sizes a vector against and the number
// storage holds the same number.
//
// Invariants:
//  (1) A dimension a registration may ask for lies in 1..kMaxEmbeddingDimension; a
//      request outside is refused with DimMismatch before anything is read or written
//      (expected = the bound it crossed), on the caller's thread and again in the turn.
//  (2) A registration's check and its table creation are one turn of the write actor:
//      no other write comes between reading the declared dimension and creating the
//      table, and the table, its index and its version counter with the counter's
//      triggers (sql/vector/vector_versions.h) are created in one transaction, so a model
//      never exists without its index, and no row of it is written unseen by the
//      counter.
//  (3) Registering a model again with its declared dimension executes nothing.
// Requires: every model name passed the model-name rule (store/validation.h); it is
// spliced into the DDL unquoted.
// Threading: read_declared_dimension runs on the connection it is handed; the command
// runs on the write actor's thread.
// Failure: DimMismatch, ModelNotRegistered (a column declared as something other than
// F32_BLOB(n)), Engine.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "writer/write_message.h"

namespace korvane {

namespace sql {
class Connection;
}

inline constexpr uint64_t kMinEmbeddingDimension = 1;
inline constexpr uint64_t kMaxEmbeddingDimension = 65536;

// The n of a declared type F32_BLOB(n): the type trimmed of Unicode white space, the
// name in any letter case, then between the parentheses (trimmed again) an optional
// '+' and one or more ASCII decimal digits whose value fits 64 bits. F32_BLOB(0) reads
// as 0. None for any other text.
std::optional<uint64_t> parse_f32_blob_dimension(std::string_view declared_type);

// The dimension `model` declares, read on `conn`; none when the model has no table or
// its table has no column named exactly `embedding`.
// Failure: ModelNotRegistered(model, "{table} (column `embedding` is declared {type},
// not F32_BLOB(n))") with the type as the schema holds it; Engine.
[[nodiscard]] Result<std::optional<uint64_t>> read_declared_dimension(const sql::Connection& conn,
                                                                      std::string_view model);

// Invariant (1). Failure: DimMismatch(got 0, expected 1) or DimMismatch(got, expected
// kMaxEmbeddingDimension), with the model.
[[nodiscard]] Status check_embedding_dimension(std::string_view model, uint64_t dimension);

// Creates the model's table and vector index unless it has a table: success when the
// declared dimension equals `dimension` (nothing executed), DimMismatch(got =
// `dimension`, expected = the declared one) when it differs, the table left as it was.
// Runs inside the write actor's turn (invariant 2). Failure: DimMismatch (also
// invariant (1)), ModelNotRegistered (read_declared_dimension), Engine (the
// transaction rolled back).
[[nodiscard]] Status register_model(const sql::Connection& writer, std::string_view model,
                                    uint64_t dimension);

namespace commands {

struct RegisterModel {
  static constexpr CommandKind kKind = CommandKind::RegisterModel;
  static constexpr Priority kPriority = Priority::kHigh;
  using Reply = Status;
  std::string model;   // passed the model-name rule
  uint64_t dimension;  // the caller has checked invariant (1); the turn checks again
  Reply handle(TurnContext& context) { return register_model(context.writer, model, dimension); }
};

}  // namespace commands

}  // namespace korvane
