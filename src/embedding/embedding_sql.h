// The embedding registry's statement family: the declared type of a model table's
// `embedding` column, the names of the tables that may be model tables, and the upsert
// of one vector.
//
// The schema is the registry: a model exists when its table `embeddings_<model>`
// exists, and its dimension is the one its column type declares. These reads look at
// the schema as it is when they run; nothing is cached.
//
// Invariants:
//  (1) No name is spliced into a read here: the table whose columns are read is bound
//      as a parameter of the table-valued pragma, so both statements are prepared once
//      per connection and leased from its cache.
//  (2) Column names are compared byte for byte: a column named `Embedding` is not the
//      `embedding` column.
//  (3) The listing matches the prefix `embeddings_` exactly: GLOB compares case and all,
//      and its `_` is a plain character (a LIKE pattern would need an escape for it and
//      would ignore case), so neither `embeddingsx` nor `EMBEDDINGS_a` is listed.
// Threading: each function runs on the connection it is handed (a pooled reader, or
// the write actor's inside its turn).
// Failure: Engine, as the engine reported it, or of origin other when a value that
// must be text is not.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace korvane {

namespace sql {
class Connection;
}

inline constexpr std::string_view kEmbeddingColumnTypeSql =
    "SELECT type FROM pragma_table_info(?1) WHERE name = 'embedding' LIMIT 1";
enum class EmbeddingColumnTypeParam : int { table = 1 };
enum class EmbeddingColumnTypeColumn : int { type = 0 };

inline constexpr std::string_view kEmbeddingTableNamesSql =
    "SELECT name FROM sqlite_master WHERE type = 'table' AND name GLOB 'embeddings_*' "
    "ORDER BY name";
enum class EmbeddingTableNamesColumn : int { name = 0 };

// Writes one vector of a model, replacing the one its concept had. The table name is
// spliced (no engine binds a table): the model passed the model-name rule, and the text
// is the same for every chunk of a model, so the statement cache keeps it prepared.
std::string embedding_upsert_sql(std::string_view model);
enum class EmbeddingUpsertParam : int { concept_id = 1, embedding = 2 };

// The declared type of the `embedding` column of `table`, exactly as the schema holds
// it (untrimmed, any case); none when the table does not exist or has no such column.
// Failure: Engine.
[[nodiscard]] Result<std::optional<std::string>> embedding_column_type(const sql::Connection& conn,
                                                                       std::string_view table);

// The tables whose name begins with `embeddings_`, in ascending byte order (invariant
// 3). Whether the rest of a name is a model name is the caller's question.
// Failure: Engine; no partial list.
[[nodiscard]] Result<std::vector<std::string>> embedding_table_names(const sql::Connection& conn);

}  // namespace korvane
