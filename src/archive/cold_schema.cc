// The archive file's DDL and its upgrade (cold_schema.h).
#include "archive/cold_schema.h"

#include <array>
#include <string>
#include <utility>

#include "archive/archive_sql.h"
#include "schema/archive_mark.h"
#include "sql/connection.h"
#include "sql/statement.h"

namespace korvane {
namespace {

constexpr std::string_view kColdLinksColumns = R"sql( (
    source_id   TEXT NOT NULL,
    target_id   TEXT NOT NULL,
    edge_type   TEXT NOT NULL,
    valid_from  TEXT NOT NULL,
    recorded_at TEXT NOT NULL,
    valid_to    TEXT NOT NULL,
    weight      REAL NOT NULL CHECK (weight >= 0.0 AND weight < 9e999 AND typeof(weight) = 'real'),
    properties  TEXT NOT NULL,
    branch_id   TEXT NOT NULL DEFAULT 'main',
    PRIMARY KEY (source_id, target_id, edge_type, valid_from, recorded_at, branch_id)
))sql";

// One row per archived version of a concept: an id is hot on one branch at a time, but
// a branch archived, its name forked again and the new branch archived too may each have
// held the id, and both archives are kept. A concept's recorded_at rises with every write
// and no two stamps are equal, so the id and it tell the versions apart.
constexpr std::string_view kColdConceptsColumns = R"sql( (
    rowid_pk        INTEGER,
    id              TEXT NOT NULL,
    title           TEXT NOT NULL,
    content         TEXT NOT NULL DEFAULT '',
    embedding_model TEXT,
    valid_from      TEXT NOT NULL,
    valid_to        TEXT NOT NULL,
    recorded_at     TEXT NOT NULL,
    retired         INTEGER NOT NULL DEFAULT 0,
    branch_id       TEXT NOT NULL DEFAULT 'main',
    extra           TEXT NOT NULL DEFAULT '{}',
    PRIMARY KEY (id, recorded_at)
))sql";

constexpr std::string_view kCreateColdLog = R"sql(CREATE TABLE IF NOT EXISTS cold.transaction_log (
    seq_id      INTEGER PRIMARY KEY,
    table_name  TEXT NOT NULL,
    entity_id   TEXT NOT NULL,
    operation   TEXT NOT NULL,
    payload     TEXT NOT NULL,
    recorded_at TEXT NOT NULL,
    branch_id   TEXT NOT NULL DEFAULT 'main'
))sql";

constexpr std::string_view kCreateColdLogEntityIndex =
    "CREATE INDEX IF NOT EXISTS cold.idx_cold_txlog_entity ON transaction_log (entity_id)";
constexpr std::string_view kCreateColdLogTimeIndex =
    "CREATE INDEX IF NOT EXISTS cold.idx_cold_txlog_time ON transaction_log (recorded_at)";

// A name may be forked again after its branch was archived, and each of its branches is
// archived on its own: one row per branch, told apart by its creation instant (no two
// stamps are equal).
constexpr std::string_view kColdBranchesColumns = R"sql( (
    branch_id   TEXT NOT NULL,
    parent_id   TEXT,
    forked_at   TEXT,
    created_at  TEXT NOT NULL,
    archived_at TEXT NOT NULL,
    PRIMARY KEY (branch_id, created_at)
))sql";

constexpr std::string_view kCreateColdBlobs = R"sql(CREATE TABLE IF NOT EXISTS cold.blobs (
    blob_id INTEGER PRIMARY KEY,
    sha256  TEXT NOT NULL UNIQUE CHECK (length(sha256) = 64 AND sha256 NOT GLOB '*[^0-9a-f]*'),
    size    INTEGER NOT NULL,
    bytes   BLOB NOT NULL,
    put_at  TEXT NOT NULL
))sql";

constexpr std::string_view kCreateColdHorizon =
    R"sql(CREATE TABLE IF NOT EXISTS cold.archive_horizon (
    archived_at TEXT NOT NULL,
    cutoff      TEXT NOT NULL,
    horizon     INTEGER
))sql";

constexpr std::string_view kColdLinksExistSql =
    "SELECT 1 FROM cold.sqlite_master WHERE type = 'table' AND name = 'links'";
// Whether log rows left the hot store before: the gap mark is set, or a branch archive
// (which sets no mark) took a branch's rows.
constexpr std::string_view kHotLogLostRowsSql =
    "SELECT COALESCE((SELECT rows_removed <> 0 FROM main.log_integrity WHERE id = 1), 1) OR "
    "EXISTS (SELECT 1 FROM main.transaction_log WHERE table_name = 'branches' AND operation = "
    "'A')";
// Whether a link may have left whole with its log rows kept (which sets no mark): the hot
// log names more link keys than links_current holds. Two sequential passes over covering
// indexes, no seek per row. It errs only towards yes (an open deferred import's window,
// ids holding '|' that make two keys one entity), which costs speed, never an answer.
constexpr std::string_view kLinkKeysDifferSql =
    "SELECT (SELECT COUNT(*) FROM (SELECT DISTINCT entity_id, branch_id FROM "
    "main.transaction_log WHERE table_name = 'links')) <> (SELECT COUNT(*) FROM "
    "main.links_current)";
// The file's header marks what it lacks (schema/archive_mark.h). A header field, not a
// table, so the file keeps the archive's tables and no other.
using schema::kArchiveLacksLinks;
using schema::kArchiveLacksLogRows;

// The one integer of the statement `text`, 1 (the answer that costs only speed) for a
// row without one.
Result<int64_t> flag_of(const sql::Connection& conn, std::string_view text) {
  auto value = single_integer(conn, text);
  if (!value) return fail(std::move(value.error()));
  return value->value_or(1);
}

// Whether the statement `text` gives a row.
Result<bool> has_row(const sql::Connection& conn, std::string_view text) {
  auto stmt = conn.prepare(text);
  if (!stmt) return fail(std::move(stmt.error()));
  return stmt->step();
}

constexpr std::string_view kAddConceptsExtra =
    "ALTER TABLE cold.concepts ADD COLUMN extra TEXT NOT NULL DEFAULT '{}'";
constexpr std::array<std::string_view, 3> kBranchedTables = {"links", "concepts",
                                                             "transaction_log"};
constexpr int kTableInfoName = 1;
constexpr int kTableInfoPk = 5;
constexpr std::string_view kCopyIntoRebuiltLinks =
    "INSERT INTO cold.links_v15 (source_id, target_id, edge_type, valid_from, recorded_at, "
    "valid_to, weight, properties, branch_id) SELECT source_id, target_id, edge_type, "
    "valid_from, recorded_at, valid_to, weight, properties, branch_id FROM cold.links";
constexpr std::string_view kDropOldLinks = "DROP TABLE cold.links";
constexpr std::string_view kRenameRebuiltLinks = "ALTER TABLE cold.links_v15 RENAME TO links";
constexpr std::string_view kCopyIntoRebuiltConcepts =
    "INSERT INTO cold.concepts_v2 (rowid_pk, id, title, content, embedding_model, valid_from, "
    "valid_to, recorded_at, retired, branch_id, extra) SELECT rowid_pk, id, title, content, "
    "embedding_model, valid_from, valid_to, recorded_at, retired, branch_id, extra FROM "
    "cold.concepts";
constexpr std::string_view kDropOldConcepts = "DROP TABLE cold.concepts";
constexpr std::string_view kRenameRebuiltConcepts =
    "ALTER TABLE cold.concepts_v2 RENAME TO concepts";
constexpr std::string_view kCopyIntoRebuiltBranches =
    "INSERT INTO cold.branches_v2 (branch_id, parent_id, forked_at, created_at, archived_at) "
    "SELECT branch_id, parent_id, forked_at, created_at, archived_at FROM cold.branches";
constexpr std::string_view kDropOldBranches = "DROP TABLE cold.branches";
constexpr std::string_view kRenameRebuiltBranches =
    "ALTER TABLE cold.branches_v2 RENAME TO branches";
constexpr std::string_view kCreateFoldPartitionIndex =
    "CREATE INDEX IF NOT EXISTS cold.idx_cold_txlog_fold_partition ON transaction_log "
    "(table_name, entity_id, branch_id, seq_id DESC)";
// A lineage read asks whether the archive holds a row of one branch up to an instant;
// this answers it with one seek instead of a walk of the time index past other branches.
constexpr std::string_view kCreateBranchTimeIndex =
    "CREATE INDEX IF NOT EXISTS cold.idx_cold_txlog_branch_time ON transaction_log "
    "(branch_id, recorded_at)";

// A whole edge read at a recorded instant asks whether the archive holds a closed link of
// one branch ending after its valid instant (temporal/archive_reach_sql.h): one seek here
// instead of a scan of every archived link.
constexpr std::string_view kCreateLinksEndIndex =
    "CREATE INDEX IF NOT EXISTS cold.idx_cold_links_branch_end ON links (branch_id, valid_to)";

// Whether `column` is part of cold.`table`'s key. Requires: `table` is one of our own
// table names (it is spliced into a pragma).
Result<bool> key_has_column(const sql::Connection& conn, std::string_view table,
                            std::string_view column) {
  auto stmt = conn.prepare("PRAGMA cold.table_info(" + std::string(table) + ")");
  if (!stmt) return fail(std::move(stmt.error()));
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) return false;
    if (stmt->column_type(kTableInfoName) != sql::ColumnType::Text) continue;
    if (stmt->column_text(kTableInfoName) != column) continue;
    if (stmt->column_type(kTableInfoPk) != sql::ColumnType::Integer) continue;
    if (stmt->column_int64(kTableInfoPk) > 0) return true;
  }
}

}  // namespace

Result<bool> links_left_whole_before_begin(const sql::Connection& conn) {
  auto begun = has_row(conn, kColdLinksExistSql);
  if (!begun) return begun;
  if (*begun) return false;
  auto lost = flag_of(conn, kHotLogLostRowsSql);
  if (!lost) return fail(std::move(lost.error()));
  if (*lost != 0) return true;  // the mark says as much without the count
  auto differ = flag_of(conn, kLinkKeysDifferSql);
  if (!differ) return fail(std::move(differ.error()));
  return *differ != 0;
}

Result<bool> create_cold_tables(const sql::Connection& conn, bool links_left_whole) {
  auto begun = has_row(conn, kColdLinksExistSql);
  if (!begun) return fail(std::move(begun.error()));
  const std::string links =
      "CREATE TABLE IF NOT EXISTS cold.links" + std::string(kColdLinksColumns);
  const std::string concepts =
      "CREATE TABLE IF NOT EXISTS cold.concepts" + std::string(kColdConceptsColumns);
  const std::string branches =
      "CREATE TABLE IF NOT EXISTS cold.branches" + std::string(kColdBranchesColumns);
  const std::array<std::string_view, 8> ddl = {links,
                                               concepts,
                                               kCreateColdLog,
                                               kCreateColdLogEntityIndex,
                                               kCreateColdLogTimeIndex,
                                               branches,
                                               kCreateColdBlobs,
                                               kCreateColdHorizon};
  for (std::string_view statement : ddl) {
    if (auto done = conn.execute(statement); !done) return fail(std::move(done.error()));
  }
  if (*begun) return false;
  auto lost = flag_of(conn, kHotLogLostRowsSql);
  if (!lost) return fail(std::move(lost.error()));
  const int64_t lacks = (*lost != 0 ? kArchiveLacksLogRows | kArchiveLacksLinks : 0) |
                        (links_left_whole ? kArchiveLacksLinks : 0);
  if (lacks != 0) {
    auto marked = conn.execute("PRAGMA cold.user_version = " + std::to_string(lacks));
    if (!marked) return fail(std::move(marked.error()));
  }
  return true;
}

Result<bool> cold_table_has_column(const sql::Connection& conn, std::string_view table,
                                   std::string_view column) {
  const std::string pragma = "PRAGMA cold.table_info(" + std::string(table) + ")";
  auto stmt = conn.prepare(pragma);
  if (!stmt) return fail(std::move(stmt.error()));
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) return false;
    if (stmt->column_type(kTableInfoName) != sql::ColumnType::Text) continue;
    if (stmt->column_text(kTableInfoName) == column) return true;
  }
}

Status ensure_cold_schema(const sql::Connection& conn) {
  auto has_extra = cold_table_has_column(conn, "concepts", "extra");
  if (!has_extra) return fail(std::move(has_extra.error()));
  if (!*has_extra) {
    if (auto done = conn.execute(kAddConceptsExtra); !done) return done;
  }
  for (std::string_view table : kBranchedTables) {
    auto has_branch = cold_table_has_column(conn, table, "branch_id");
    if (!has_branch) return fail(std::move(has_branch.error()));
    if (*has_branch) continue;
    const std::string alter = "ALTER TABLE cold." + std::string(table) +
                              " ADD COLUMN branch_id TEXT NOT NULL DEFAULT 'main'";
    if (auto done = conn.execute(alter); !done) return done;
  }
  auto keyed = key_has_column(conn, "links", "branch_id");
  if (!keyed) return fail(std::move(keyed.error()));
  if (!*keyed) {
    // Files written before lineages keyed links without the branch: two lineages could
    // not both keep a row of one edge. The engine cannot change a key in place.
    const std::string rebuilt = "CREATE TABLE cold.links_v15" + std::string(kColdLinksColumns);
    for (std::string_view statement :
         {std::string_view(rebuilt), kCopyIntoRebuiltLinks, kDropOldLinks, kRenameRebuiltLinks}) {
      if (auto done = conn.execute(statement); !done) return done;
    }
  }
  auto concepts_keyed = key_has_column(conn, "concepts", "recorded_at");
  if (!concepts_keyed) return fail(std::move(concepts_keyed.error()));
  if (!*concepts_keyed) {
    // Files that keyed concepts by id alone could not keep a concept id that a branch
    // forked again under an archived one's name reused: that branch could not be archived.
    const std::string rebuilt = "CREATE TABLE cold.concepts_v2" + std::string(kColdConceptsColumns);
    for (std::string_view statement : {std::string_view(rebuilt), kCopyIntoRebuiltConcepts,
                                       kDropOldConcepts, kRenameRebuiltConcepts}) {
      if (auto done = conn.execute(statement); !done) return done;
    }
  }
  auto branches_keyed = key_has_column(conn, "branches", "created_at");
  if (!branches_keyed) return fail(std::move(branches_keyed.error()));
  if (!*branches_keyed) {
    // Files that keyed branches by name alone kept only the first archive of a name
    // forked again: the later one's fork and archive instants were dropped.
    const std::string rebuilt = "CREATE TABLE cold.branches_v2" + std::string(kColdBranchesColumns);
    for (std::string_view statement : {std::string_view(rebuilt), kCopyIntoRebuiltBranches,
                                       kDropOldBranches, kRenameRebuiltBranches}) {
      if (auto done = conn.execute(statement); !done) return done;
    }
  }
  return ensure_cold_read_indexes(conn);
}

Status ensure_cold_read_indexes(const sql::Connection& conn) {
  static constexpr std::pair<std::string_view, std::string_view> kIndexes[] = {
      {"transaction_log", kCreateFoldPartitionIndex},
      {"transaction_log", kCreateBranchTimeIndex},
      {"links", kCreateLinksEndIndex}};
  for (const auto& [table, index] : kIndexes) {
    auto has_branch = cold_table_has_column(conn, table, "branch_id");
    if (!has_branch) return fail(std::move(has_branch.error()));
    if (!*has_branch) continue;
    if (auto done = conn.execute(index); !done) return done;
  }
  return {};
}

}  // namespace korvane
