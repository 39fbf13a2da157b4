// What the rungs of the migration ladder share: the lookups of the version-22 DDL by
// object name, the two statement templates (drop a trigger, add a column), and the
// trigger texts that exist only on the ladder with the list that lays them.
//
// Invariants:
//  (1) A template takes only names and column definitions spelled in the rungs'
//      own files, never a caller's text.
//  (2) A name looked up in the version-22 DDL is declared there; a name that is not is
//      a defect of the ladder, and the process stops naming it rather than migrate a
//      file to a schema it half describes. The ladder's tests call every lookup.
//  (3) Every ladder-only text says IF NOT EXISTS, so it creates its trigger only where
//      no trigger of that name exists yet; a rung that must replace one drops it first.
//  (4) No trigger laid here writes a weight into the log with fewer digits than the
//      current link-log trigger: every link-log text on the ladder renders the weight
//      with the current trigger's exact expression.
// Threading: constants and functions of the write connection during open.
// Failure: Engine, as the engine reported it.
#pragma once

#include <array>
#include <initializer_list>
#include <string_view>

#include "error.h"

namespace korvane::sql {
class Connection;
}

namespace korvane::rungs {

// Refills the full-text index from `concepts` (reads rowid_pk: rungs.h invariant 2).
inline constexpr std::string_view kRebuildConceptsFts =
    "INSERT INTO concepts_fts (concepts_fts) VALUES ('rebuild');";

// The text of kCreateIndices / kCreateTriggers that declares `name` (invariant 2).
std::string_view index_text(std::string_view name);
std::string_view trigger_text(std::string_view name);

// Runs each text, in order, as one statement; stops at the first failure.
[[nodiscard]] Status execute_each(const sql::Connection& conn,
                                  std::initializer_list<std::string_view> texts);

// For each name in order, the first text of kCreateIndices that contains it.
[[nodiscard]] Status create_index_by_name(const sql::Connection& conn,
                                          std::initializer_list<std::string_view> names);

// "DROP TRIGGER IF EXISTS {name}".
[[nodiscard]] Status drop_trigger(const sql::Connection& conn, std::string_view name);
// "DROP TRIGGER IF EXISTS {name}", then the version-22 text of that trigger.
[[nodiscard]] Status replace_trigger(const sql::Connection& conn, std::string_view name);
// "ALTER TABLE {table} ADD COLUMN {definition}".
[[nodiscard]] Status add_column(const sql::Connection& conn, std::string_view table,
                                std::string_view definition);

// The earlier bodies of five triggers, before lineages existed: trg_links_current_sync,
// trg_links_single_open, trg_concepts_log_insert (marker-gated), trg_concepts_log_update
// (concept payload 2) and trg_links_log_insert, all without branch_id.
extern const std::array<std::string_view, 5> kLegacyTriggers;

// The texts of kCreateTriggers that name none of the lineage, log, gap and blob
// triggers, then kLegacyTriggers: the trigger set of the files before lineages, which
// the rungs that lay or rebuild the full-text index and the core tables lay whole.
[[nodiscard]] Status lay_legacy_triggers(const sql::Connection& conn);

}  // namespace korvane::rungs
