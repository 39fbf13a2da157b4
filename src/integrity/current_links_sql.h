// The links_current maintenance statement family: re-deriving the table from the
// projection of `links` (links_projection_sql.h), in one transaction or one range of
// interval keys at a time, measuring its drift, the record of deferred imports in
// progress, and what open's repair needs of the shadow tables earlier releases built.
//
// Owns no table of its own but the record of deferred imports in progress.
//
// Invariants:
//  (1) A range of interval keys (source_id, target_id, edge_type, valid_from) holds every
//      branch and every recorded version of each interval it holds, so the projection of
//      a range is exact for the keys in it, whatever lies outside it.
//  (2) Successive ranges (lower, upper] follow each other without gap or overlap,
//      starting below every key (ids are never empty), and each range's upper bound is
//      read from both tables under the write lock: every key either table holds falls
//      into some range, however the tables changed before. The key columns are TEXT,
//      so a value in them that is not text is a blob, which sorts above every text: the
//      ranges end there with an error rather than pass it over.
//  (3) The statements of a range read and write links_current through its primary key's
//      index, named by the engine for the table (sqlite_autoindex_links_current_1): the
//      other indexes of the table also begin with source_id, and one chosen for a source
//      with many links would be walked whole at each step.
//  (4) lay_links_current_objects lays links_current's three indexes and two triggers from
//      the schema's own texts (schema/ddl.h), each only when missing, so a rebuilt table
//      is the table the schema describes, not what the file happened to hold.
//  (5) Statements that take values or run per step are leased from the connection's
//      cache; the schema statements (the objects laid, the drops of open's repair) are
//      prepared for their one use.
//  (6) A record of an import names its owner (util/owner_lock.h), the writer that made
//      it, and so does a shadow table an earlier release's rebuild laid
//      (links_current_shadow_<owner>): open can tell whether the owner of what it finds
//      is gone. The texts that name such a table are built from a name parsed as ours
//      (a fixed prefix and 16 hex digits), never from a caller's text.
// Threading: every function runs on the caller's connection: the write actor's, except
// the drift, which the audit also runs on a pooled reader.
// Failure: Engine, as the engine reported it; an interval key that is not text is an
// Engine error of ours (invariant 2 could not hold for it).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// ---- the chunked rebuild: one range of interval keys at a time ----

// The key of an interval of an edge: the leading columns of the keys of both tables.
// The empty texts lie below every key (ids are never empty).
struct IntervalKey {
  std::string source_id, target_id, edge_type, valid_from;
  auto operator<=>(const IntervalKey&) const = default;
};

// How many rows of each table one range step aims at. A step is bounded by rows, not by
// sources: a source with thousands of links would otherwise hold the write lock for as
// long as all of them take, and every other process's write would wait behind it.
inline constexpr uint64_t kRebuildStepRows = 256;

// The kRebuildStepRows-th key above the lower bound (or the last, when fewer remain) in
// links and in links_current, and the smaller of the two.
std::string_view next_key_bound_sql();
enum class NextKeyBoundParam : int {
  source_id = 1,
  target_id,
  edge_type,
  valid_from,
};
enum class NextKeyBoundColumn : int {
  source_id = 0,
  target_id,
  edge_type,
  valid_from,
};

// The upper bound of the range that follows `lower` (invariant 2): at most
// kRebuildStepRows rows of either table lie in it, and more of `links` only for the
// bound's own versions and branches. None when neither table holds a key above `lower`.
// Failure: Engine (also for a key that is not text).
[[nodiscard]] Result<std::optional<IntervalKey>> next_key_bound(const sql::Connection& conn,
                                                                const IntervalKey& lower);

// 1 when links_current and the projection differ in the range, 0 when they agree.
std::string_view range_differs_sql();
enum class RangeDiffersColumn : int { differs = 0 };

// Whether links_current differs from the projection for the keys in (lower, upper]
// (invariant 1). Failure: Engine.
[[nodiscard]] Result<bool> range_differs(const sql::Connection& conn, const IntervalKey& lower,
                                         const IntervalKey& upper);

// The rows of links_current in the range that the projection of the range lacks.
std::string_view delete_stale_in_range_sql();
// The projection rows of the range that links_current lacks.
std::string_view insert_missing_in_range_sql();

// links_current made exact for the keys in (lower, upper] (invariant 1): its rows there
// that the projection lacks deleted, then the projection's rows it lacks inserted. Rows
// that already agree are left untouched, so a range without drift writes nothing.
// Answers the rows deleted and inserted. Requires: the caller's immediate transaction,
// so the two statements and the bound commit together. Failure: Engine.
[[nodiscard]] Result<uint64_t> rederive_key_range(const sql::Connection& conn,
                                                  const IntervalKey& lower,
                                                  const IntervalKey& upper);

// Lays each of links_current's indexes and triggers that is missing (invariant 4).
// Requires: the caller's transaction. Failure: Engine.
[[nodiscard]] Status lay_links_current_objects(const sql::Connection& conn);

// ---- the shadow tables of earlier releases ----

// A chunked rebuild of an earlier release copied the table into a shadow table of its
// own and swapped it in; one that did not finish left its table in the file, which
// open's repair drops once its owner is gone (links_mirror.h). Nothing lays one now.
inline constexpr std::string_view kShadowTablePrefix = "links_current_shadow_";
// The one shadow table of a release before owners: a table of that name has none.
inline constexpr std::string_view kUnownedShadowTable = "links_current_shadow";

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

// "DROP TABLE IF EXISTS " + `shadow`; only names parse_shadow_table_name accepted
// (invariant 6).
[[nodiscard]] Status drop_shadow_table(const sql::Connection& conn, std::string_view shadow);

// A deferred import takes the mirror trigger away for its load (links_mirror.h).
inline constexpr std::string_view kDropLinksCurrentSyncSql =
    "DROP TRIGGER IF EXISTS trg_links_current_sync";

// Whether the mirror trigger, trg_links_current_sync, is in the file.
inline constexpr std::string_view kLinksMirrorPresentSql =
    "SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND name = "
    "'trg_links_current_sync'";
enum class LinksMirrorPresentColumn : int { present = 0 };
[[nodiscard]] Result<bool> links_mirror_present(const sql::Connection& conn);

// ---- the record of a deferred import in progress ----

// A deferred import adds its row, naming its owner (invariant 6), in the transaction
// that drops the mirror trigger, and deletes it once the edges it loaded are re-derived;
// the table goes with its last row, so a file that no import is writing holds no such
// table, and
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

inline constexpr std::string_view kCountLinksCurrentSql = "SELECT COUNT(*) FROM links_current";
enum class CountLinksCurrentColumn : int { rows = 0 };
// The row count; 0 when it does not read as an integer. Failure: Engine.
[[nodiscard]] Result<uint64_t> count_links_current(const sql::Connection& conn);

}  // namespace korvane
