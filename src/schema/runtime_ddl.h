// DDL made at run time: the expression indexes over `extra` fields and the per-model
// embedding tables with their vector indexes and version counters.
//
// Requires: the path passed validate_extra_path and the model name the model-name
// rule (a lower-case letter, then lower-case letters, digits and underscores, at most
// 48 bytes). Those rules are what make splicing them into SQL text safe; nothing here
// checks again. Pure; safe on any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace korvane::schema {

// "idx_concepts_extra_" + the path without "$.", dots as '_', ASCII capitals lowered.
std::string extra_index_name(std::string_view path);
// CREATE INDEX IF NOT EXISTS {name} ON concepts (json_extract(extra, '{path}'))
std::string extra_index_ddl(std::string_view path);

std::string embedding_table_name(std::string_view model);  // "embeddings_" + model
std::string embedding_index_name(std::string_view model);  // "idx_embeddings_" + model + "_vec"
std::string embedding_table_ddl(std::string_view model, uint64_t dimension);
std::string embedding_index_ddl(std::string_view model);
// The version counter and change log of the model's table (sql/vector_versions.h), as
// one script: the side tables unless they exist, the table's counter row (bumped if it
// had one), and the triggers that keep both on every insert, update and delete.
std::string embedding_version_ddl(std::string_view model);

}  // namespace korvane::schema
