// The version counters of vector-indexed tables: the side table `vector_versions`
// (one row per table: its name and a counter), the three triggers that bump a table's
// counter on every insert, update and delete of its rows, and the texts the scan
// (vector_top_k.cc) uses to read a counter and to check that its triggers are ours.
//
// The per-handle snapshot of a table's vectors (vector_cache.h) is valid for one
// (schema cookie, counter) pair: a row written by any SQL, ours or a plain tool's
// (archive, rehydrate), bumps the counter inside the writing transaction, and any change
// of the schema (a dropped trigger, a re-created table, VACUUM) moves the cookie.
//
// Invariants:
//  (1) The side table is not named `embeddings_...`: archive sessions treat every table
//      so named as a per-model table keyed by concept_id.
//  (2) A counter only grows: the triggers add one; seeding a table that already has a
//      row adds one as well, never resets it.
//  (3) A counter is trusted only while the three triggers of its table exist with the
//      text vector_version_triggers_as_stored() gives: a missing or altered trigger
//      stops the counter from following the rows, and the scan then reads the rows.
// Requires: the table names handed to the DDL builders are safe identifiers (the
// model-name rule); they are spliced unquoted as names, and as quoted literals.
// Threading: pure functions.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace korvane::sql {

inline constexpr std::string_view kVectorVersionsTable = "vector_versions";

// CREATE TABLE IF NOT EXISTS vector_versions (table_name TEXT PRIMARY KEY, version
// INTEGER NOT NULL) WITHOUT ROWID
std::string vector_versions_table_ddl();

// The row of `table`: inserted at 0, or its counter bumped (invariant 2).
std::string vector_version_seed_sql(std::string_view table);

// The three CREATE TRIGGER IF NOT EXISTS statements of `table` (insert, update,
// delete), each bumping the table's counter.
std::array<std::string, 3> vector_version_trigger_ddl(std::string_view table);

// The same three triggers as the engine stores them in sqlite_master (no IF NOT
// EXISTS), in the same order; their names come first in `trigger_names`.
std::array<std::string, 3> vector_version_triggers_as_stored(std::string_view table);
std::array<std::string, 3> vector_version_trigger_names(std::string_view table);

// Reads a table's counter and the schema cookie in one statement: ?1 the table name;
// columns version, schema_version. No row when the table has no counter row. Prepare
// fails when the file has no side table (made before counters existed).
inline constexpr std::string_view kVectorVersionReadSql =
    "SELECT v.version, s.schema_version FROM main.vector_versions AS v, "
    "pragma_schema_version AS s WHERE v.table_name = ?1";
enum class VectorVersionReadColumn : int { version = 0, schema_version = 1 };

// The triggers on a table: ?1 the table name; columns name, sql.
inline constexpr std::string_view kVectorTriggersSql =
    "SELECT name, sql FROM main.sqlite_master WHERE type = 'trigger' AND tbl_name = ?1";
enum class VectorTriggersColumn : int { name = 0, sql = 1 };

}  // namespace korvane::sql
