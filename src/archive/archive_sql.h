// The statements the archive sessions share: the session marker, the counted and the
// guarded statement runs, the key table of moved link rows and the links_current
// repair over it, the tables that hang off a concept, and the hot log's horizon.
//
// Every text here is a named constant or is built from our own table names only; a
// caller's value is always bound. Sessions run rarely and each statement here once per
// session (or step), so they are prepared for their one use (and the write connection's
// cache is cleared after every archive-family job anyway); the statements a step runs
// per slice are session_sql's, from the cache.
//
// Threading: the write actor's connection, inside a session's transaction.
// Failure: Engine, unless a function says otherwise.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "branch/branch_sql.h"
#include "error.h"

namespace korvane {

namespace sql {
class Connection;
}

// While this table exists in the main file the schema's delete guards stand down and
// concept inserts write no log row (schema/ddl.h names it too).
inline constexpr std::string_view kCreateMarkerSql = "CREATE TABLE korvane_archive_session (x)";
inline constexpr std::string_view kDropMarkerSql = "DROP TABLE korvane_archive_session";

inline constexpr std::string_view kAttachColdSql = "ATTACH DATABASE ?1 AS cold";
inline constexpr std::string_view kDetachColdSql = "DETACH DATABASE cold";

// The hot log's lowest seq_id after the moves.
inline constexpr std::string_view kHorizonSql = "SELECT MIN(seq_id) FROM transaction_log";

// The per-model embedding tables; `_` escaped, since it is LIKE's one-character wildcard.
inline constexpr std::string_view kEmbeddingTablesSql =
    "SELECT name FROM sqlite_master WHERE type = 'table' AND name LIKE 'embeddings\\_%' "
    "ESCAPE '\\'";

// Runs `text` with `param` (when given) bound to its first placeholder, and returns
// the rows it changed.
[[nodiscard]] Result<uint64_t> exec_counted(const sql::Connection& conn, std::string_view text,
                                            std::optional<std::string_view> param = std::nullopt);

// exec_counted for a delete from a guarded table: a refusal by the delete guard is
// ArchiveViolation naming `table`, other failures are classified as for every write.
[[nodiscard]] Result<uint64_t> exec_guarded_delete(const sql::Connection& conn,
                                                   std::string_view text,
                                                   std::optional<std::string_view> param,
                                                   std::string_view table);

// "analytics_annotations", then every embedding table, in the engine's order.
[[nodiscard]] Result<std::vector<std::string>> concept_dependent_tables(
    const sql::Connection& conn);

// The one value of the statement `text`; none for NULL, another type or no row.
[[nodiscard]] Result<std::optional<int64_t>> single_integer(const sql::Connection& conn,
                                                            std::string_view text);

// The lowest seq_id of the hot log; none when it is empty.
[[nodiscard]] Result<std::optional<int64_t>> read_horizon(const sql::Connection& conn);

// Drops any leftover temp.archived_keys, then fills it with the distinct edge keys
// (source, target, type, valid_from, branch) of the rows of temp.`rows_table`.
[[nodiscard]] Status create_archived_keys(const sql::Connection& conn, std::string_view rows_table);

// links_current for the keys of temp.archived_keys: their rows deleted, then the
// latest remaining links row of each re-projected; drops the key table. So a session
// leaves links_current exact for every key it moved, and a chunked rebuild running
// beside it needs nothing from it (integrity/chunked_rebuild.h).
[[nodiscard]] Status reproject_archived_keys(const sql::Connection& conn);

// The oldest recorded_at below `cutoff` in links and in transaction_log, the smaller of
// the two; none when neither holds a row before it. Runs on a reader.
[[nodiscard]] Result<std::optional<std::string>> oldest_recorded_before(const sql::Connection& conn,
                                                                        std::string_view cutoff);

// The archive file's record of each branch archive set to the instant the hot log's
// event holds (branch/branch_sql.h): a session that died after the main file committed
// its branch archive and before the archive file did left the record at the instant its
// copy took. Readers take the event's instant anyway; this makes the file say it too.
inline constexpr std::string_view kMendBranchArchiveInstantsSql =
    "UPDATE cold.branches AS g SET archived_at = COALESCE((SELECT MIN(e.recorded_at) FROM "
    "main.transaction_log e WHERE e.table_name = 'branches' AND e.entity_id = g.branch_id || '|' "
    "|| g.created_at AND e.branch_id = 'main' AND e.operation = 'A'), g.archived_at) WHERE "
    "archived_at IS NOT COALESCE((SELECT MIN(e.recorded_at) FROM main.transaction_log e WHERE "
    "e.table_name = 'branches' AND e.entity_id = g.branch_id || '|' || g.created_at AND "
    "e.branch_id = 'main' AND e.operation = 'A'), g.archived_at)";
static_assert(kMendBranchArchiveInstantsSql.find(kBranchArchiveInstantSql) !=
              std::string_view::npos);

// Runs kMendBranchArchiveInstantsSql. Requires: `cold` attached, its tables laid.
[[nodiscard]] Status mend_branch_archive_instants(const sql::Connection& conn);

// Drops the session's temp tables, ignoring failures (they die with the connection).
void drop_temp_tables(const sql::Connection& conn, std::initializer_list<std::string_view> tables);

// "DETACH DATABASE cold"; the engine's failure, if any, is returned for the caller to
// log or ignore.
[[nodiscard]] Status detach_cold(const sql::Connection& conn);
// Attaches the archive file as `cold` and clears the connection's statement cache, so
// that a transaction begun IMMEDIATE from then on takes the archive file's write lock
// with the main file's, under the busy timeout. Requires: no transaction open.
[[nodiscard]] Status attach_cold(const sql::Connection& conn, std::string_view path);

}  // namespace korvane
