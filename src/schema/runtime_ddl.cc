// Run-time DDL texts.
#include "schema/runtime_ddl.h"

#include "sql/vector/vector_versions.h"

namespace korvane::schema {

// Only the index name is folded, so "$.Meta.Rank" gives "idx_concepts_extra_meta_rank"; a path
// without the "$." prefix is taken whole.
std::string extra_index_name(std::string_view path) {
  std::string name = "idx_concepts_extra_";
  for (char c : path.substr(path.starts_with("$.") ? 2 : 0)) {
    if (c == '.') {
      name += '_';
    } else if (c >= 'A' && c <= 'Z') {
      name += static_cast<char>(c - 'A' + 'a');
    } else {
      name += c;
    }
  }
  return name;
}

// The path enters the JSON expression unfolded, because JSON keys are case-sensitive; the engine
// uses the index only for a query that spells the same expression.
std::string extra_index_ddl(std::string_view path) {
  std::string ddl = "CREATE INDEX IF NOT EXISTS " + extra_index_name(path);
  ddl += " ON concepts (json_extract(extra, '";
  ddl += path;
  ddl += "'))";
  return ddl;
}

std::string embedding_table_name(std::string_view model) {
  return "embeddings_" + std::string(model);
}

std::string embedding_index_name(std::string_view model) {
  return "idx_embeddings_" + std::string(model) + "_vec";
}

// The dimension becomes part of the column's type. A table that already exists is left as it is,
// whatever dimension is passed here.
std::string embedding_table_ddl(std::string_view model, uint64_t dimension) {
  return "CREATE TABLE IF NOT EXISTS " + embedding_table_name(model) +
         " (\n"
         "    concept_id  TEXT PRIMARY KEY REFERENCES concepts(id),\n"
         "    embedding   F32_BLOB(" +
         std::to_string(dimension) +
         ") NOT NULL\n"
         ");";
}

// The table must be laid first: IF NOT EXISTS covers the index name alone.
std::string embedding_index_ddl(std::string_view model) {
  return "CREATE INDEX IF NOT EXISTS " + embedding_index_name(model) + " ON " +
         embedding_table_name(model) + " (libsql_vector_idx(embedding));";
}

std::string embedding_version_ddl(std::string_view model) {
  return sql::vector_version_script(embedding_table_name(model));
}

}  // namespace korvane::schema
