// The links_current maintenance statement family: re-deriving the table from the
// projection of `links` (links_projection_sql.h) in one transaction, measuring its
// drift, and the shadow table a chunked rebuild fills over many turns and swaps in.
//
// Owns no table of its own but links_current_shadow, which exists only between a
// chunked rebuild's Start and its Swap (or the next Start).
//
// Invariants:
//  (1) links_current_shadow is laid from links_current's own schema text with the first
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
// Threading: every function runs on the caller's connection: the write actor's, except
// the drift, which the audit also runs on a pooled reader.
// Failure: Engine, as the engine reported it; a source id that is not text is an Engine
// error of ours (invariant 2 could not hold for it).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"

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

// ---- drift ----

// The rows of links_current (all nine columns) the projection lacks, plus the
// projection rows links_current lacks: a stale row counts twice, a missing or surplus
// one once.
std::string_view current_drift_sql();
enum class CurrentDriftColumn : int { drift = 0 };

// The drift; a value that does not read as an integer counts as 0. Failure: Engine.
[[nodiscard]] Result<uint64_t> measure_current_drift(const sql::Connection& conn);

// ---- the shadow table ----

inline constexpr std::string_view kShadowTable = "links_current_shadow";
// Invariant (1).
std::string_view shadow_table_ddl();
inline constexpr std::string_view kDropShadowSql = "DROP TABLE IF EXISTS links_current_shadow";

[[nodiscard]] Status drop_shadow_table(const sql::Connection& conn);
[[nodiscard]] Status create_shadow_table(const sql::Connection& conn);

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

// "INSERT INTO links_current_shadow (...) " + the projection under SourceRange.
std::string_view copy_source_range_sql();
// Copies the projection of the source ids in (lower, upper] (invariant 2). Failure: Engine.
[[nodiscard]] Status copy_source_range(const sql::Connection& conn, std::string_view lower,
                                       std::string_view upper);

// The catch-up of a copy begun at `watermark`: every key with a links row recorded at
// or after it is deleted from the shadow and projected again, every branch of it.
std::string_view catch_up_delete_sql();
std::string_view catch_up_insert_sql();
[[nodiscard]] Status catch_up_shadow(const sql::Connection& conn, std::string_view watermark);

inline constexpr std::string_view kDropLinksCurrentSyncSql =
    "DROP TRIGGER IF EXISTS trg_links_current_sync";
inline constexpr std::string_view kDropLinksSingleOpenSql =
    "DROP TRIGGER IF EXISTS trg_links_single_open";
inline constexpr std::string_view kDropLinksCurrentSql = "DROP TABLE links_current";
inline constexpr std::string_view kRenameShadowSql =
    "ALTER TABLE links_current_shadow RENAME TO links_current";

// The shadow becomes links_current: the two triggers that name the table and the
// table go, the shadow takes its name, and the indexes and triggers are laid again
// (invariant 3). Requires: an open transaction, so a failure leaves the old table.
// Failure: Engine.
[[nodiscard]] Status install_shadow(const sql::Connection& conn);

// Whether the mirror trigger (the first of the two above) is in the file.
inline constexpr std::string_view kLinksMirrorPresentSql =
    "SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND name = "
    "'trg_links_current_sync'";
enum class LinksMirrorPresentColumn : int { present = 0 };
[[nodiscard]] Result<bool> links_mirror_present(const sql::Connection& conn);

// ---- the record of a deferred import in progress ----

// A deferred import adds its row in the transaction that drops the mirror trigger and
// deletes it once its rebuild has swapped; the table goes with its last row, so a file
// that no import is writing holds no such table, and one that holds it was left by an
// import that did not finish (links_mirror.h repairs it at open). Every file version
// ignores an extra table, so the record changes no stored version. The statements that
// name the table run once per import and the table comes and goes, so they are
// prepared for their one use.
inline constexpr std::string_view kDeferredImportTable = "korvane_deferred_import";
inline constexpr std::string_view kCreateDeferredImportSql =
    "CREATE TABLE IF NOT EXISTS korvane_deferred_import (import_id INTEGER PRIMARY KEY)";
inline constexpr std::string_view kInsertDeferredImportSql =
    "INSERT INTO korvane_deferred_import DEFAULT VALUES RETURNING import_id";
enum class InsertDeferredImportColumn : int { import_id = 0 };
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

// Lays the table when absent and adds a row; answers the row's id. Requires: an open
// transaction (the one that drops the mirror). Failure: Engine.
[[nodiscard]] Result<int64_t> record_deferred_import(const sql::Connection& conn);
// Deletes the row `import_id`, and the table when no row is left. Requires: an open
// transaction. Failure: Engine.
[[nodiscard]] Status settle_deferred_import(const sql::Connection& conn, int64_t import_id);
// Whether the table is in the file. Failure: Engine.
[[nodiscard]] Result<bool> deferred_import_recorded(const sql::Connection& conn);
// Drops the table with every row in it. Failure: Engine.
[[nodiscard]] Status drop_deferred_import_records(const sql::Connection& conn);

inline constexpr std::string_view kCountLinksCurrentSql = "SELECT COUNT(*) FROM links_current";
enum class CountLinksCurrentColumn : int { rows = 0 };
// The row count; 0 when it does not read as an integer. Failure: Engine.
[[nodiscard]] Result<uint64_t> count_links_current(const sql::Connection& conn);

}  // namespace korvane
