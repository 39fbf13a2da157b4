// The branches statement family: reading the rows of `branches`, from which lineage
// resolution (lineage.h) works out what each branch sees; what the write actor's copy of
// those rows is checked against (the mark of the newest row, the rows from one on, and
// whether the table's rows may be deleted); the listing the handle returns; the fork's
// probe and insert, the only statements that add a branch; and the form of a branch
// archive's event in the hot log, which the archive writes, the readers of the archive
// file read its instant from, and the readers of the hot log read to tell what the
// archive took without the archive file.
//
// Invariants:
//  (1) `parent_id` and `forked_at` are NULL together, for the trunk; a row reads them
//      as absent together.
//  (2) Rows are append-only (the schema's triggers refuse changes): the probe and the
//      insert run in one actor turn, so nothing can come between them.
//  (3) `branches` is a rowid table: a new row takes a rowid past every row the table
//      holds, so rowid order is the order the present rows were inserted in, and a row
//      inserted since a mark was read lies past the mark's row while that row stays.
//  (4) A row is deleted only while the table korvane_archive_session exists (the
//      schema's delete trigger refuses otherwise), and laying or dropping a table moves
//      the schema cookie. So while the cookie stands and that table is absent, no row was
//      deleted, and every row inserted is one past the rows a copy held.
// Threading: runs on the caller's connection, with the statement leased from its cache;
// the probe and the insert on the write actor's.
// Failure: Engine, also for a column whose value is not of the type read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "branch/branch_records.h"
#include "error.h"

namespace korvane {

namespace sql {
class Connection;
}

inline constexpr std::string_view kSelectBranchesSql =
    "SELECT branch_id, parent_id, forked_at FROM branches";
enum class BranchColumn : int { branch_id = 0, parent_id, forked_at };

// One row of `branches`.
struct BranchRow {
  std::string branch_id;
  std::optional<std::string> parent_id;  // the branch this one was cut from
  std::optional<std::string> forked_at;  // canonical instant of the cut

  friend bool operator==(const BranchRow&, const BranchRow&) = default;
};

// The rows of `branches`, in the engine's order. A NULL parent or fork instant becomes
// absent. Failure: Engine.
[[nodiscard]] Result<std::vector<BranchRow>> load_branch_rows(const sql::Connection& conn);

// What the actor's copy of the rows is checked against (invariants 3 and 4): the schema
// cookie, then the newest row (its rowid, name and creation instant), in one step down
// the table whatever the number of rows. The cookie has a statement of its own: the
// pragma's table-valued form compiles a statement at every run.
inline constexpr std::string_view kSchemaVersionSql = "PRAGMA schema_version";
enum class SchemaVersionColumn : int { schema_version = 0 };
inline constexpr std::string_view kNewestBranchSql =
    "SELECT rowid AS row_id, branch_id, created_at FROM branches ORDER BY rowid DESC LIMIT 1";
enum class NewestBranchColumn : int { row_id = 0, branch_id, created_at };

struct BranchMark {
  int64_t row_id = 0;          // the newest row's rowid
  std::string branch_id;       // its name
  std::string created_at;      // its creation instant
  int64_t schema_version = 0;  // the file's schema cookie

  friend bool operator==(const BranchMark&, const BranchMark&) = default;
};

// The file's schema cookie as `conn` sees it: every change of the schema (a table, an
// index or a trigger made or dropped, by any connection) moves it. Failure: Engine.
[[nodiscard]] Result<int64_t> read_schema_cookie(const sql::Connection& conn);

// The mark of the rows as `conn` sees them; none for a table without rows. Failure:
// Engine.
[[nodiscard]] Result<std::optional<BranchMark>> read_branch_mark(const sql::Connection& conn);

// The rows from one rowid on, in rowid order, with what a mark names of each, and, read
// in the same statement, the schema cookie and whether rows may be deleted now
// (invariant 4: the table the schema's delete trigger asks for exists).
inline constexpr std::string_view kBranchRowsFromSql =
    "SELECT branch_id, parent_id, forked_at, rowid AS row_id, created_at, (SELECT "
    "schema_version FROM pragma_schema_version) AS schema_version, EXISTS (SELECT 1 FROM "
    "sqlite_master WHERE type = 'table' AND name = 'korvane_archive_session') AS deletes_open "
    "FROM branches WHERE rowid >= ?1 ORDER BY rowid";
enum class BranchRowsFromParam : int { row_id = 1 };
enum class BranchRowsFromColumn : int {
  branch_id = 0,
  parent_id,
  forked_at,
  row_id,
  created_at,
  schema_version,
  deletes_open,
};

struct NumberedBranchRow {
  BranchRow row;
  int64_t row_id = 0;
  std::string created_at;
};

struct BranchRowsFrom {
  std::vector<NumberedBranchRow> rows;  // rowid order
  // As the statement read them; 0 and true when no row came back.
  int64_t schema_version = 0;
  bool deletes_open = true;
};

// The rows whose rowid is `from_row_id` or more, with the cookie and the deletes probe
// of the same read. Failure: Engine.
[[nodiscard]] Result<BranchRowsFrom> load_branch_rows_from(const sql::Connection& conn,
                                                           int64_t from_row_id);

// The listing: the trunk first (the only row without a parent), then by created_at,
// ties by name.
inline constexpr std::string_view kListBranchesSql =
    "SELECT branch_id, parent_id, forked_at, created_at FROM branches ORDER BY (parent_id IS "
    "NOT NULL), created_at, branch_id";
enum class BranchListColumn : int { branch_id = 0, parent_id, forked_at, created_at };

// Every branch record in listing order. Failure: Engine.
[[nodiscard]] Result<std::vector<Branch>> list_branches(const sql::Connection& conn);

// What a fork must know before it inserts: whether the new name is taken, whether the
// parent is registered, and the parent's own fork instant.
inline constexpr std::string_view kForkProbeSql =
    "SELECT (SELECT COUNT(*) FROM branches WHERE branch_id = ?1), (SELECT COUNT(*) FROM "
    "branches WHERE branch_id = ?2), (SELECT forked_at FROM branches WHERE branch_id = ?2)";
enum class ForkProbeParam : int { name = 1, parent };
enum class ForkProbeColumn : int { name_count = 0, parent_count, parent_forked_at };

struct ForkProbe {
  int64_t name_count = 0;                       // rows named like the new branch: 0 or 1
  int64_t parent_count = 0;                     // rows named like the parent: 0 or 1
  std::optional<std::string> parent_forked_at;  // absent for the trunk or an unknown parent
};

// The probe's one row; none when the engine returns no row. Failure: Engine.
[[nodiscard]] Result<std::optional<ForkProbe>> probe_fork(const sql::Connection& conn,
                                                          std::string_view name,
                                                          std::string_view parent);

inline constexpr std::string_view kInsertBranchSql =
    "INSERT INTO branches (branch_id, parent_id, forked_at, created_at) VALUES (?1, ?2, ?3, ?3)";
enum class InsertBranchParam : int { branch_id = 1, parent_id, forked_at };

// Registers `name` cut from `parent` at `forked_at`, which is also its creation
// instant. Failure: Engine, as the engine reported it (no trigger text is classified).
[[nodiscard]] Status insert_branch(const sql::Connection& conn, std::string_view name,
                                   std::string_view parent, std::string_view forked_at);

// A branch archive is an event of the hot log (archive/branch_archive.h): one row of
// table `branches`, which no fold reads, logged on the trunk at the archive's instant,
// its entity the archived branch's name and creation instant (which no concept id and no
// link key can spell). It commits in the main file with the branch's removal, so it is
// the one record of the instant that a crash cannot split from the removal. Its payload
// also names the oldest recorded_at of the log rows the archive moved ("first", null
// when it moved none): the hot log then tells without the archive file which instants
// the moved rows could answer for (temporal/reconstruct.h, invariant 6).
inline constexpr std::string_view kLogBranchArchiveSql =
    "INSERT INTO transaction_log (table_name, entity_id, operation, payload, recorded_at, "
    "branch_id) SELECT 'branches', branch_id || '|' || created_at, 'A', json_object('v', 1, "
    "'first', ?3), ?2, 'main' FROM branches WHERE branch_id = ?1";
enum class LogBranchArchiveParam : int { branch_id = 1, archived_at, first_row };

// The branch archive events of the hot log: one seek of the log's partition index
// (table_name leads it). An event written before the payload named its first row reads
// as moving none; one of those that did move log rows also left the log's gap mark set,
// which its readers look at first.
inline constexpr std::string_view kBranchArchiveEventsSql =
    "SELECT entity_id, recorded_at, json_extract(payload, '$.first') FROM transaction_log "
    "WHERE table_name = 'branches' AND operation = 'A' AND branch_id = 'main'";
enum class BranchArchiveEventColumn : int { entity_id = 0, archived_at, first_row };

struct BranchArchiveEvent {
  std::string created_at;                // the archived branch's, which is its fork instant
  std::string archived_at;               // the archive's instant
  std::optional<std::string> first_row;  // the oldest moved log row's recorded_at
};

// The events, each entity split at its last bar (a canonical instant holds none). A row
// whose columns are not text, or whose entity holds no bar, is skipped: it is no event
// this build wrote. Failure: Engine.
[[nodiscard]] Result<std::vector<BranchArchiveEvent>> branch_archive_events(
    const sql::Connection& conn);

// The instant of the branch archive that a row `g` of the archive file's `branches`
// records, on a connection with the store's file as `main` and the archive file
// attached: the event's, when the hot log holds it, else the row's own archived_at. The
// archive file commits after the main file, so a session that died between the two
// commits left the row at the instant its copy took while the event holds the archive's;
// a file archived before the events were logged has only the row. The texts that read
// the instant contain this expression verbatim.
inline constexpr std::string_view kBranchArchiveInstantSql =
    "COALESCE((SELECT MIN(e.recorded_at) FROM main.transaction_log e WHERE e.table_name = "
    "'branches' AND e.entity_id = g.branch_id || '|' || g.created_at AND e.branch_id = 'main' "
    "AND e.operation = 'A'), g.archived_at)";

}  // namespace korvane
