// The registry's reads: texts in embedding_sql.h, run here with leased statements.
#include "embedding/embedding_sql.h"

#include <utility>

#include "schema/runtime_ddl.h"
#include "sql/connection.h"
#include "sql/engine_error.h"
#include "sql/statement.h"
#include "sql/statement_cache.h"
#include "util/enum_index.h"

namespace korvane {
namespace {

// A schema value that is not text was not written by the engine's own schema code;
// reading it as text would invent one.
Result<std::string> text_column(const sql::Statement& stmt, int column, std::string_view what) {
  if (stmt.column_type(column) != sql::ColumnType::Text) {
    return fail(sql::engine_other("the schema holds a " + std::string(what) + " that is not text"));
  }
  // The result owns a copy of the text, because both callers go on to step the statement or give
  // up its lease, and the column's own bytes are not theirs to keep after that.
  return std::string(stmt.column_text(column));
}

}  // namespace

Result<std::optional<std::string>> embedding_column_type(const sql::Connection& conn,
                                                         std::string_view table) {
  auto lease = conn.cached(kEmbeddingColumnTypeSql);
  if (!lease) return fail(std::move(lease.error()));
  // The reference is good only while `lease` is alive, so the lease stays a local until the value
  // has been copied out.
  sql::Statement& stmt = **lease;
  if (auto bound = stmt.bind_text(index_of(EmbeddingColumnTypeParam::table), table); !bound) {
    return fail(std::move(bound.error()));
  }
  auto has_row = stmt.step();
  if (!has_row) return fail(std::move(has_row.error()));
  if (!*has_row) return std::optional<std::string>();
  auto type = text_column(stmt, index_of(EmbeddingColumnTypeColumn::type), "declared column type");
  if (!type) return fail(std::move(type.error()));
  return std::optional<std::string>(std::move(*type));
}

Result<std::vector<std::string>> embedding_table_names(const sql::Connection& conn) {
  auto lease = conn.cached(kEmbeddingTableNamesSql);
  if (!lease) return fail(std::move(lease.error()));
  sql::Statement& stmt = **lease;
  std::vector<std::string> names;
  for (;;) {
    // Each step has three outcomes: a failure, the end of the rows, or one more name. `names` is
    // local, so an early return discards what was gathered.
    auto has_row = stmt.step();
    if (!has_row) return fail(std::move(has_row.error()));
    if (!*has_row) break;
    auto name = text_column(stmt, index_of(EmbeddingTableNamesColumn::name), "table name");
    if (!name) return fail(std::move(name.error()));
    names.push_back(std::move(*name));
  }
  return names;
}

std::string embedding_upsert_sql(std::string_view model) {
  // The numbers ?1 and ?2 must stay in step with EmbeddingUpsertParam. `excluded` is the row the
  // insert tried to add, so on a conflict its vector overwrites the stored one in place.
  return "INSERT INTO " + schema::embedding_table_name(model) +
         " (concept_id, embedding) VALUES (?1, ?2)\n"
         "         ON CONFLICT(concept_id) DO UPDATE SET embedding = excluded.embedding";
}

}  // namespace korvane
