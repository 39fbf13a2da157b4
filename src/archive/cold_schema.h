// The archive file's tables, and the in-place upgrade of archive files written before
// lineages and concept extras.
//
// Every statement names the `cold` schema itself, so nothing here touches the main
// file. The archive file carries no foreign keys and no timestamp checks: its rows
// arrive only by copying rows the main file already checked.
//
// Invariants:
//  (1) Running create_cold_tables then ensure_cold_schema on a file of this build
//      changes nothing; on an older file it adds the branch_id and extra columns
//      (old rows read as trunk rows with an empty extra), puts branch_id into the
//      key of cold.links, recorded_at into the key of cold.concepts and created_at into
//      the key of cold.branches, rebuilding each of those tables once. Every column of a
//      rebuilt table keeps its name and type.
//  (2) Readers elsewhere (the cold blob reader, the cold fold, rehydration) accept files
//      both before and after the upgrade.
// Threading: the write actor's connection, with the archive file attached as `cold`,
// inside the session's transaction.
// Failure: Engine, the first failing statement's.
#pragma once

#include <string_view>

#include "error.h"

namespace korvane {

namespace sql {
class Connection;
}

// Whether the archive file has no tables yet and a link of the hot store may have left
// it whole (an earlier archive moved it, keeping its newest log row hot, into a file
// since lost): a pass over the hot log's link keys, so it runs only before a file is
// begun, outside the session's write transaction. False for a file already begun.
[[nodiscard]] Result<bool> links_left_whole_before_begin(const sql::Connection& conn);

// Runs the table and index statements of the archive file, each IF NOT EXISTS, and
// returns whether the file had no tables yet (this call began it). Such a file is marked
// in its header with what the hot store had lost before it: log rows (the gap mark, a
// branch archive's event), or links moved whole (`links_left_whole`, from
// links_left_whole_before_begin). A file begun after an earlier one was lost does not
// hold what that one held (temporal/archive_reach_sql.h).
// Requires: the write connection, `cold` attached.
[[nodiscard]] Result<bool> create_cold_tables(const sql::Connection& conn, bool links_left_whole);

// Invariant (1): the upgrade of an older file, then the indexes that need branch_id
// (the fold partition, branch then time for the lineage reads' probe, and branch then
// end of the archived links for the whole edge read's).
[[nodiscard]] Status ensure_cold_schema(const sql::Connection& conn);

// The indexes of ensure_cold_schema, laid on a file as it is, each where its table has
// branch_id: a session that does not upgrade the file (rehydration) lays them too, so
// the reads of a file an earlier build wrote seek them from its first session on
// instead of scanning the archive.
[[nodiscard]] Status ensure_cold_read_indexes(const sql::Connection& conn);

// Whether cold.`table` has a column named `column` (false for a missing table).
// Requires: `table` is one of our own table names (it is spliced into a pragma).
[[nodiscard]] Result<bool> cold_table_has_column(const sql::Connection& conn,
                                                 std::string_view table, std::string_view column);

}  // namespace korvane
