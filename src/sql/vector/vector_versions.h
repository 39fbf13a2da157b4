// The version counters of vector-indexed tables and the log of the rows they changed:
// the side table `vector_versions` (one row per table: its name and a counter), the
// side table `vector_changes` (which rowids of a table each counter value touched), the
// triggers that keep both on every insert, update and delete of a table's rows, and
// the texts the scan (vector_table_snapshot.cc) uses to read them and to check that the
// triggers are ours.
//
// The per-handle copy of a table's vectors (vector_cache.h) is valid for one (schema
// cookie, counter) pair: a row written by any SQL, ours or a plain tool's (archive,
// rehydrate), bumps the counter and logs its rowid inside the writing transaction, and
// any change of the schema (a dropped trigger, a re-created table, VACUUM) moves the
// cookie. A copy at counter v is brought to counter w (same cookie) by reading again
// the rows the log names for (v, w].
//
// Invariants:
//  (1) No side table is named `embeddings_...`: archive sessions treat every table so
//      named as a per-model table keyed by concept_id.
//  (2) A counter only grows: the after-triggers add one per row; seeding a table that
//      already has a row adds one as well, never resets it.
//  (3) A counter is trusted only while the triggers of its table exist with the texts
//      vector_version_triggers_as_stored() gives (or, counter without log, the three
//      older ones vector_version_legacy_triggers_as_stored() gives): a missing or
//      altered trigger stops the counter from following the rows, and the scan then
//      reads the rows.
//  (4) Log: every row whose value may differ between counter values v < w has its
//      rowid logged at a value in (v, w]: the after-triggers log the row written (both
//      rowids when an update moves one), and the before-triggers log the row a REPLACE
//      removes for the new row's concept_id, which fires no delete trigger while
//      recursive triggers are off. A logged rowid may be unchanged (an ignored insert,
//      an upsert's two triggers): reading it again is harmless.
//  (5) The log keeps the last kVectorChangeWindow counter values of a table: each
//      after-trigger deletes the table's entries at or below the new counter less the
//      window. A copy further behind than that is built again from the rows.
// Requires: the table names handed to the DDL builders are safe identifiers (the
// model-name rule) of tables with a `concept_id` key; they are spliced unquoted as
// names, and as quoted literals.
// Threading: pure functions, but for vector_counter_of, which steps the caller's
// statement on the caller's thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "error.h"

namespace korvane::sql {

class Statement;

inline constexpr std::string_view kVectorVersionsTable = "vector_versions";
inline constexpr std::string_view kVectorChangesTable = "vector_changes";

// Counter values the log covers (invariant 5): some 2 MB of log at most per table, and
// a copy this far behind has as many rows to read again as a small table holds.
inline constexpr int64_t kVectorChangeWindow = 65536;

inline constexpr size_t kVectorTriggerCount = 5;
inline constexpr size_t kLegacyVectorTriggerCount = 3;

// CREATE TABLE IF NOT EXISTS vector_versions (table_name TEXT PRIMARY KEY, version
// INTEGER NOT NULL) WITHOUT ROWID
std::string vector_versions_table_ddl();

// The log and its index by (table_name, version), both IF NOT EXISTS. Without a unique
// key: one counter value may log a rowid twice (invariant 4).
std::array<std::string, 2> vector_changes_table_ddl();

// The row of `table`: inserted at 0, or its counter bumped (invariant 2).
std::string vector_version_seed_sql(std::string_view table);

// The CREATE TRIGGER IF NOT EXISTS statements of `table`: after insert, update and
// delete (each bumping the counter and logging), then before insert and before an
// update of concept_id (logging the row a REPLACE removes).
std::array<std::string, kVectorTriggerCount> vector_version_trigger_ddl(std::string_view table);

// The same triggers as the engine stores them in sqlite_master (no IF NOT EXISTS), in
// the same order as their names.
std::array<std::string, kVectorTriggerCount> vector_version_triggers_as_stored(
    std::string_view table);
std::array<std::string, kVectorTriggerCount> vector_version_trigger_names(std::string_view table);

// The three triggers files laid before the log (counter only), as stored; their names
// are the first three of vector_version_trigger_names().
std::array<std::string, kLegacyVectorTriggerCount> vector_version_legacy_triggers_as_stored(
    std::string_view table);

// All of the above as one script, each statement once: the side tables unless they
// exist, the table's counter row (bumped if it had one), and its triggers.
std::string vector_version_script(std::string_view table);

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

// What the triggers on a table let a copy of its vectors trust (invariant 3).
enum class VectorCounter {
  kNone,     // rows are read on every call
  kCounted,  // the older triggers: a copy is valid for one counter value
  kLogged,   // ours: a copy also follows the change log
};

// Binds `table` to `triggers`, a fresh statement of kVectorTriggersSql, and reads which
// counter its triggers keep. Failure: Engine, from binding or stepping.
[[nodiscard]] Result<VectorCounter> vector_counter_of(Statement& triggers, std::string_view table);

// The rowids a table's log names for counter values in (?2, ?3]: ?1 the table name;
// one column, each rowid once, ascending.
inline constexpr std::string_view kVectorChangesReadSql =
    "SELECT DISTINCT row_id FROM main.vector_changes "
    "WHERE table_name = ?1 AND version > ?2 AND version <= ?3 ORDER BY row_id";

// Whether the triggers of vector_version_trigger_ddl() fit a table: ?1 the table name;
// one row, one column, 1 when the table keeps rowids (the triggers log them) and its key
// is concept_id alone with no other unique index (the row a REPLACE displaces is then
// the one of NEW.concept_id, which the before-triggers log), else 0.
inline constexpr std::string_view kVectorTriggersFitSql =
    "SELECT EXISTS (SELECT 1 FROM pragma_table_list WHERE schema = 'main' AND name = ?1 "
    "AND type = 'table' AND wr = 0) "
    "AND (SELECT COUNT(*) FROM pragma_table_info(?1, 'main') WHERE pk > 0) = 1 "
    "AND EXISTS (SELECT 1 FROM pragma_table_info(?1, 'main') "
    "WHERE pk = 1 AND name = 'concept_id' COLLATE NOCASE) "
    "AND NOT EXISTS (SELECT 1 FROM pragma_index_list(?1, 'main') "
    "WHERE \"unique\" AND origin <> 'pk')";
enum class VectorTriggersFitColumn : int { fits = 0 };

// The tables whose counter triggers may need laying again: every table with a trigger
// named as an insert counter's; column tbl_name.
inline constexpr std::string_view kVectorCountedTablesSql =
    "SELECT DISTINCT tbl_name FROM main.sqlite_master WHERE type = 'trigger' "
    "AND name = 'trg_' || tbl_name || '_version_insert'";

}  // namespace korvane::sql
