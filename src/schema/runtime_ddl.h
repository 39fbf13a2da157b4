// DDL made at run time: the expression indexes over `extra` fields, the per-model
// embedding tables with their vector indexes and version counters, and the table of
// work shared between writers that comes and goes with that work (the record of
// deferred imports in their windows), with the shape verification asks of it, and of
// the count of archive sessions an earlier release kept, where they exist.
//
// Requires: the path passed validate_extra_path and the model name the model-name
// rule (a lower-case letter, then lower-case letters, digits and underscores, at most
// 48 bytes). Those rules are what make splicing them into SQL text safe; nothing here
// checks again. Pure; safe on any thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>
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
// The version counter and change log of the model's table (sql/vector/vector_versions.h), as
// one script: the side tables unless they exist, the table's counter row (bumped if it
// had one), and the triggers that keep both on every insert, update and delete.
std::string embedding_version_ddl(std::string_view model);

// ---- tables of shared work (integrity/current_links_sql.h uses them) ----

inline constexpr std::string_view kDeferredImportTable = "korvane_deferred_import";
inline constexpr std::string_view kCreateDeferredImportSql =
    "CREATE TABLE IF NOT EXISTS korvane_deferred_import (import_id INTEGER PRIMARY KEY, owner "
    "TEXT)";
// A release before owners laid the table without its last column; the next import
// adds it.
inline constexpr std::string_view kAddDeferredImportOwnerSql =
    "ALTER TABLE korvane_deferred_import ADD COLUMN owner TEXT";

// An earlier release counted there the archive sessions that moved link rows, for its
// chunked rebuilds; nothing reads or writes it now, and a file that holds it keeps it
// (a process of that release may still count in it).
inline constexpr std::string_view kArchiveSessionsTable = "korvane_archive_sessions";

// One column as the engine's table_info reports it.
struct RuntimeColumn {
  std::string_view name;
  std::string_view type;
  bool primary_key;
  bool not_null;
};

// The columns each table holds when laid by the text above (the count: as its release
// laid it), in order. A record of imports may lack its last column (an older release's).
inline constexpr std::array<RuntimeColumn, 2> kDeferredImportColumns = {{
    {"import_id", "INTEGER", true, false},
    {"owner", "TEXT", false, false},
}};
inline constexpr std::array<RuntimeColumn, 2> kArchiveSessionsColumns = {{
    {"id", "INTEGER", true, false},
    {"sessions", "INTEGER", false, true},
}};

struct RuntimeTableShape {
  std::string_view table;
  std::span<const RuntimeColumn> columns;
  size_t required;  // the leading columns every stored form holds
};
inline constexpr std::array<RuntimeTableShape, 2> kRuntimeTableShapes = {{
    {kDeferredImportTable, kDeferredImportColumns, 1},
    {kArchiveSessionsTable, kArchiveSessionsColumns, 2},
}};

}  // namespace korvane::schema
