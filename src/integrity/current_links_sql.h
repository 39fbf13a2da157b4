// The links_current maintenance statement family: re-deriving the table from the
// projection of `links` (links_projection_sql.h) in one transaction, measuring its
// drift, and the shadow table a chunked rebuild fills over many turns and swaps in.
//
// Owns no table of its own but the shadow tables, links_current_shadow_<owner>, each
// of which exists only between a chunked rebuild's Start and its Swap (or the next
// Start of the same owner), and the record of deferred imports in progress.
//
// Invariants:
//  (1) A shadow table is laid from links_current's own schema text with the first
//      occurrence of the name replaced (shadow_table_ddl): same columns, key, defaults,
//      reference and checks; no index and no trigger until it becomes links_current.
//  (2) A shadow copy fills by source-id ranges (lower, upper] that follow each other
//      without gap or overlap, starting from the empty text (no id is empty), so every
//      source id present when its range is copied is copied once.
//  (3) install_shadow lays links_current's three indexes and two triggers from the
//      schema's own texts (schema/ddl.h), so a swapped-in table is the table the schema
//      describes, not a copy of what the file happened to hold.
//  (4) Statements that take values or run per step are leased from the connection's
//      cache; the schema changes (drop, create, rename) are prepared for their one use.
//  (5) A shadow table's name carries its owner (util/owner_lock.h): the writer whose
//      rebuild lays it, so rebuilds of several handles and processes never share one,
//      and open can tell whether the owner of a table it finds is gone. The texts that
//      name a shadow table are built from that name, which is ours (a fixed prefix and
//      16 hex digits), never from a caller's text; each handle's texts stay the same
//      for its life, so its statement cache keeps them.
// Threading: every function runs on the caller's connection: the write actor's, except
// the drift, which the audit also runs on a pooled reader.
// Failure: Engine, as the engine reported it; a source id that is not text is an Engine
// error of ours (invariant 2 could not hold for it).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "schema/runtime_ddl.h"

namespace korvane {

namespace sql {
class Connection;
}

// ---- the one-transaction rebuild ----

inline constexpr std::string_view kClearLinksCurrentSql = "DELETE FROM links_current";
// "INSERT INTO links_current (...) " + the projection under ProjectionFilter::All.
std::string_view reproject_links_current_sql();

[[nodiscard]] Status clear_links_current(const sql::Connection& conn);
// The rows inserted. Failure: Engine.
[[nodiscard]] Result<uint64_t> reproject_links_current(const sql::Connection& conn);

// ---- one edge's rows, re-derived ----

// Every links_current row of the edge (source, target, type), every start and branch,
// deleted, then the edge's projection inserted: links_current exact for that edge,
// whatever it held. Leased from the connection's cache.
inline constexpr std::string_view kClearCurrentOfEdgeSql =
    "DELETE FROM links_current WHERE source_id = ?1 AND target_id = ?2 AND edge_type = ?3";
// "INSERT INTO links_current (...) " + the projection under ProjectionFilter::EdgeKey.
std::string_view reproject_edge_sql();

// One edge, borrowed for a call.
struct EdgeKeyRef {
  std::string_view source_id, target_id, edge_type;
};
// One edge, owned (a message's payload).
struct EdgeKey {
  std::string source_id, target_id, edge_type;
  EdgeKeyRef ref() const { return {source_id, target_id, edge_type}; }
  auto operator<=>(const EdgeKey&) const = default;
};
// Re-derives the links_current rows of one edge (above). Requires: the caller's
// transaction, so the two statements commit together. Failure: Engine.
[[nodiscard]] Status reproject_edge(const sql::Connection& conn, const EdgeKeyRef& edge);

// ---- drift ----

// The rows of links_current (all nine columns) the projection lacks, plus the
// projection rows links_current lacks: a stale row counts twice, a missing or surplus
// one once.
std::string_view current_drift_sql();
enum class CurrentDriftColumn : int { drift = 0 };

// The drift; a value that does not read as an integer counts as 0. Failure: Engine.
[[nodiscard]] Result<uint64_t> measure_current_drift(const sql::Connection& conn);

// ---- the shadow tables ----

inline constexpr std::string_view kShadowTablePrefix = "links_current_shadow_";
// The one shadow table of a release before owners: a table of that name has none.
inline constexpr std::string_view kUnownedShadowTable = "links_current_shadow";

// "links_current_shadow_" + the owner's 16 hex digits (invariant 5).
std::string shadow_table_name(uint64_t owner);

// What a table's name says of it as a shadow table: none when it is no shadow table of
// ours; an owner, or none for kUnownedShadowTable.
struct ShadowTableName {
  std::optional<uint64_t> owner;
};
std::optional<ShadowTableName> parse_shadow_table_name(std::string_view name);

// Every table whose name begins with "links_current_shadow" (ours or not: the caller
// parses the names).
inline constexpr std::string_view kShadowTablesSql =
    "SELECT name FROM sqlite_master WHERE type = 'table' AND name LIKE "
    "'links\\_current\\_shadow%' ESCAPE '\\'";
enum class ShadowTablesColumn : int { name = 0 };
[[nodiscard]] Result<std::vector<std::string>> shadow_tables(const sql::Connection& conn);

// Invariant (1), for the shadow table `shadow`.
std::string shadow_table_ddl(std::string_view shadow);

// "DROP TABLE IF EXISTS " + `shadow`; only names shadow_table_name or
// parse_shadow_table_name accepted (invariant 5).
[[nodiscard]] Status drop_shadow_table(const sql::Connection& conn, std::string_view shadow);
[[nodiscard]] Status create_shadow_table(const sql::Connection& conn, std::string_view shadow);

// The watermark of an empty `links`.
inline constexpr std::string_view kEmptyLinksWatermark = "0001-01-01T00:00:00.000000Z";
inline constexpr std::string_view kNewestLinkStampSql = "SELECT MAX(recorded_at) FROM links";
enum class NewestLinkStampColumn : int { recorded_at = 0 };

// MAX(recorded_at) of links, or kEmptyLinksWatermark when it is NULL or not text.
// Failure: Engine.
[[nodiscard]] Result<std::string> newest_link_stamp(const sql::Connection& conn);

// How many rows of `links` one copy step aims at. A step is bounded by rows, not by
// source ids: a step of a fixed number of sources would hold the actor for seconds once
// each source has thousands of links, and every command of other callers would wait
// behind it.
inline constexpr uint64_t kShadowBatchRows = 256;
inline constexpr std::string_view kNextSourceBoundSql =
    "SELECT MAX(source_id) FROM ( SELECT source_id FROM links WHERE source_id > ?1 "
    "ORDER BY source_id LIMIT 256 )";
enum class NextSourceBoundParam : int { lower = 1 };
enum class NextSourceBoundColumn : int { upper = 0 };

// The source id of the kShadowBatchRows-th row of `links` above `lower` in source order
// (of the last one when fewer remain), so that the step (lower, upper] copies those rows
// and the rest of upper's: at most kShadowBatchRows sources, and more rows only for
// upper's own links. None when no id lies above `lower`. Failure: Engine (also for an
// id that is not text).
[[nodiscard]] Result<std::optional<std::string>> next_source_bound(const sql::Connection& conn,
                                                                   std::string_view lower);

// "INSERT INTO <shadow> (...) " + the projection under SourceRange.
std::string copy_source_range_sql(std::string_view shadow);
// Copies the projection of the source ids in (lower, upper] into `shadow` (invariant
// 2). Failure: Engine.
[[nodiscard]] Status copy_source_range(const sql::Connection& conn, std::string_view shadow,
                                       std::string_view lower, std::string_view upper);

// The catch-up of a copy begun at `watermark`: every key with a links row recorded at
// or after it is deleted from the shadow and projected again, every branch of it.
std::string catch_up_delete_sql(std::string_view shadow);
std::string catch_up_insert_sql(std::string_view shadow);
[[nodiscard]] Status catch_up_shadow(const sql::Connection& conn, std::string_view shadow,
                                     std::string_view watermark);

inline constexpr std::string_view kDropLinksCurrentSyncSql =
    "DROP TRIGGER IF EXISTS trg_links_current_sync";
inline constexpr std::string_view kDropLinksSingleOpenSql =
    "DROP TRIGGER IF EXISTS trg_links_single_open";
inline constexpr std::string_view kDropLinksCurrentSql = "DROP TABLE links_current";
// "ALTER TABLE <shadow> RENAME TO links_current".
std::string rename_shadow_sql(std::string_view shadow);

// The shadow becomes links_current: the two triggers that name the table and the
// table go, the shadow takes its name, and the indexes and triggers are laid again
// (invariant 3). Requires: an open transaction, so a failure leaves the old table.
// Failure: Engine.
[[nodiscard]] Status install_shadow(const sql::Connection& conn, std::string_view shadow);

// Whether the mirror trigger (the first of the two above) is in the file.
inline constexpr std::string_view kLinksMirrorPresentSql =
    "SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND name = "
    "'trg_links_current_sync'";
enum class LinksMirrorPresentColumn : int { present = 0 };
[[nodiscard]] Result<bool> links_mirror_present(const sql::Connection& conn);

// ---- the record of a deferred import in progress ----

// A deferred import adds its row, naming its owner (invariant 5), in the transaction
// that drops the mirror trigger and deletes it once its rebuild has swapped; the table
// goes with its last row, so a file that no import is writing holds no such table, and
// a row whose owner is gone was left by an import that did not finish (links_mirror.h
// repairs it at open). A release before owners laid the table without the owner
// column: its rows name no owner, and a later import adds the column. Every file
// version ignores an extra table, so the record changes no stored version. The
// statements that name the table run once per import and the table comes and goes, so
// they are prepared for their one use.
inline constexpr std::string_view kDeferredImportOwnedSql =
    "SELECT COUNT(*) FROM pragma_table_info('korvane_deferred_import') WHERE name = 'owner'";
enum class DeferredImportOwnedColumn : int { present = 0 };
inline constexpr std::string_view kInsertDeferredImportSql =
    "INSERT INTO korvane_deferred_import (owner) VALUES (?1) RETURNING import_id";
enum class InsertDeferredImportParam : int { owner = 1 };
enum class InsertDeferredImportColumn : int { import_id = 0 };
inline constexpr std::string_view kListDeferredImportsSql =
    "SELECT import_id, owner FROM korvane_deferred_import";
enum class ListDeferredImportsColumn : int { import_id = 0, owner };
inline constexpr std::string_view kListUnownedImportsSql =
    "SELECT import_id FROM korvane_deferred_import";
inline constexpr std::string_view kDisownDeferredImportSql =
    "UPDATE korvane_deferred_import SET owner = NULL WHERE import_id = ?1";
enum class DisownDeferredImportParam : int { import_id = 1 };
inline constexpr std::string_view kDeleteDeferredImportSql =
    "DELETE FROM korvane_deferred_import WHERE import_id = ?1";
enum class DeleteDeferredImportParam : int { import_id = 1 };
inline constexpr std::string_view kCountDeferredImportsSql =
    "SELECT COUNT(*) FROM korvane_deferred_import";
enum class CountDeferredImportsColumn : int { rows = 0 };
inline constexpr std::string_view kDropDeferredImportSql =
    "DROP TABLE IF EXISTS korvane_deferred_import";
inline constexpr std::string_view kDeferredImportRecordedSql =
    "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = "
    "'korvane_deferred_import'";
enum class DeferredImportRecordedColumn : int { present = 0 };

// Lays the table when absent (adding the owner column to a table without it) and adds
// a row naming `owner`; answers the row's id. Requires: an open transaction (the one
// that drops the mirror). Failure: Engine.
[[nodiscard]] Result<int64_t> record_deferred_import(const sql::Connection& conn, uint64_t owner);
// Deletes the row `import_id`, and the table when no row is left. Requires: an open
// transaction. Failure: Engine.
[[nodiscard]] Status settle_deferred_import(const sql::Connection& conn, int64_t import_id);
// Whether the table is in the file. Failure: Engine.
[[nodiscard]] Result<bool> deferred_import_recorded(const sql::Connection& conn);
// The row `import_id` names no owner from now on. Requires: an open transaction.
// Failure: Engine.
[[nodiscard]] Status disown_deferred_import(const sql::Connection& conn, int64_t import_id);
// The rows of the record; 0 when the table is absent. Failure: Engine.
[[nodiscard]] Result<uint64_t> count_deferred_imports(const sql::Connection& conn);

// One row of the record; `owner` is none for a row that names none (a release before
// owners, or a text that is no token).
struct DeferredImportRecord {
  int64_t import_id = 0;
  std::optional<uint64_t> owner;
};
// Every row; none of them names an owner when the table lacks the column. Requires: the
// table is in the file. Failure: Engine.
[[nodiscard]] Result<std::vector<DeferredImportRecord>> deferred_import_records(
    const sql::Connection& conn);

// ---- the count of archive-family sessions ----

// Archive, branch archive and rehydration delete or restore links rows without a trace a
// catch-up keyed on recorded_at could follow, so a chunked rebuild must not swap in a
// copy made across one. A handle counts its own sessions; the file counts every
// process's: each session adds one in its own main-file transaction (the one that
// moves rows, under the write lock), and a rebuild compares the count at its Start
// with the count read inside its swap's transaction. The table is laid by the first
// session; a file without it has counted none. Prepared for their one use (once per
// session or rebuild step).
inline constexpr std::string_view kNoteArchiveSessionSql =
    "INSERT INTO korvane_archive_sessions (id, sessions) VALUES (1, 1) ON CONFLICT (id) DO "
    "UPDATE SET sessions = sessions + 1";
inline constexpr std::string_view kArchiveSessionsLaidSql =
    "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = "
    "'korvane_archive_sessions'";
inline constexpr std::string_view kArchiveSessionsSql =
    "SELECT sessions FROM korvane_archive_sessions WHERE id = 1";
enum class ArchiveSessionsColumn : int { sessions = 0 };

// Adds one to the file's count. Requires: the session's open transaction. Failure:
// Engine.
[[nodiscard]] Status note_archive_session(const sql::Connection& conn);
// The file's count; 0 when no session was ever counted. Failure: Engine.
[[nodiscard]] Result<uint64_t> archive_sessions_in_file(const sql::Connection& conn);

inline constexpr std::string_view kCountLinksCurrentSql = "SELECT COUNT(*) FROM links_current";
enum class CountLinksCurrentColumn : int { rows = 0 };
// The row count; 0 when it does not read as an integer. Failure: Engine.
[[nodiscard]] Result<uint64_t> count_links_current(const sql::Connection& conn);

}  // namespace korvane
