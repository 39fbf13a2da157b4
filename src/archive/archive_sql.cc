// The shared archive statements (archive_sql.h).
#include "archive/archive_sql.h"

#include <utility>

#include "integrity/links_projection_sql.h"
#include "ledger/write_error.h"
#include "sql/connection.h"
#include "sql/engine_error.h"
#include "sql/statement.h"

namespace korvane {
namespace {

// Takes out the current row of each key in the table, even where links still holds other rows of
// that key: the insert that follows puts those back, and a key with nothing left in links stays
// gone.
constexpr std::string_view kDeleteCurrentOfKeys =
    "DELETE FROM links_current WHERE (source_id, target_id, edge_type, valid_from, branch_id) "
    "IN (SELECT source_id, target_id, edge_type, valid_from, branch_id FROM archived_keys)";
// INSERT ... SELECT pairs columns by position, so this list has to keep the order in which
// links_projection_sql selects them.
constexpr std::string_view kInsertCurrentHead =
    "INSERT INTO links_current (source_id, target_id, edge_type, valid_from, valid_to, weight, "
    "properties, recorded_at, branch_id) ";
// MIN over no matching rows still yields one row, holding NULL, so "nothing before the cutoff"
// arrives as a column that is not text. The comparison is strict: a row recorded exactly at the
// cutoff does not count.
constexpr std::string_view kOldestLinkSql =
    "SELECT MIN(recorded_at) FROM links WHERE recorded_at < ?1";
constexpr std::string_view kOldestLogSql =
    "SELECT MIN(recorded_at) FROM transaction_log WHERE recorded_at < ?1";
constexpr std::string_view kDropKeys = "DROP TABLE temp.archived_keys";
// Unlike kDropKeys, which fails when the table is missing, this one tolerates its absence, because
// it runs before the table is known to exist.
constexpr std::string_view kDropLeftoverKeys = "DROP TABLE IF EXISTS temp.archived_keys";

}  // namespace

// The count comes from the connection and not from the statement, so it must be read right after
// the run, before another write on the same connection replaces it.
Result<uint64_t> exec_counted(const sql::Connection& conn, std::string_view text,
                              std::optional<std::string_view> param) {
  auto stmt = conn.prepare(text);
  if (!stmt) return fail(std::move(stmt.error()));
  if (param) {
    if (auto bound = stmt->bind_text(1, *param); !bound) return fail(std::move(bound.error()));
  }
  if (auto ran = stmt->run(); !ran) return fail(std::move(ran.error()));
  return static_cast<uint64_t>(conn.changes());
}

// `table` does not choose what is deleted, since `text` does that; it only names the table in the
// classified error, so the two must agree.
Result<uint64_t> exec_guarded_delete(const sql::Connection& conn, std::string_view text,
                                     std::optional<std::string_view> param,
                                     std::string_view table) {
  auto count = exec_counted(conn, text, param);
  if (!count) {
    return fail(enrich_write_error(DeleteWriteContext{table}, std::move(count.error()), conn));
  }
  return count;
}

// The annotations table is a fixed first entry; the embedding tables are looked up on each call,
// because there is one per model. An unqualified sqlite_master is the main file's, so tables of
// the attached archive file are not listed.
Result<std::vector<std::string>> concept_dependent_tables(const sql::Connection& conn) {
  std::vector<std::string> tables = {"analytics_annotations"};
  auto stmt = conn.prepare(kEmbeddingTablesSql);
  if (!stmt) return fail(std::move(stmt.error()));
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) break;
    if (stmt->column_type(0) != sql::ColumnType::Text) {
      return fail(sql::engine_other("an embedding table's name is not text"));
    }
    tables.push_back(stmt->column_string(0));
  }
  return tables;
}

// Looks at the first row only. A MIN over an empty table gives a row with NULL, which becomes none
// and not an error; a caller cannot tell it from a missing row or a value of another type.
Result<std::optional<int64_t>> single_integer(const sql::Connection& conn, std::string_view text) {
  auto stmt = conn.prepare(text);
  if (!stmt) return fail(std::move(stmt.error()));
  auto row = stmt->step();
  if (!row) return fail(std::move(row.error()));
  if (!*row || stmt->column_type(0) != sql::ColumnType::Integer) {
    return std::optional<int64_t>();
  }
  return std::optional<int64_t>(stmt->column_int64(0));
}

Result<std::optional<int64_t>> read_horizon(const sql::Connection& conn) {
  return single_integer(conn, kHorizonSql);
}

// DISTINCT folds the rows of one key together: three chosen rows that differ only in recorded_at
// leave one key. A table name cannot be bound as a parameter, so `rows_table` is spliced into the
// text and has to be one of our own constants.
Status create_archived_keys(const sql::Connection& conn, std::string_view rows_table) {
  if (auto dropped = conn.execute(kDropLeftoverKeys); !dropped) return dropped;
  const std::string create =
      "CREATE TEMP TABLE archived_keys AS SELECT DISTINCT source_id, target_id, edge_type, "
      "valid_from, branch_id FROM temp." +
      std::string(rows_table);
  return conn.execute(create);
}

// Run this after the chosen rows have left links, because the projection reads what links still
// holds; run earlier, it would put the moving rows back as current. The old rows go before the
// insert so that a key never has both. On failure the key table stays behind, and the next
// create_archived_keys drops it.
Status reproject_archived_keys(const sql::Connection& conn) {
  if (auto done = conn.execute(kDeleteCurrentOfKeys); !done) return done;
  const std::string insert = std::string(kInsertCurrentHead) +
                             std::string(links_projection_sql(ProjectionFilter::ArchivedKeys));
  if (auto done = conn.execute(insert); !done) return done;
  return conn.execute(kDropKeys);
}

// Asks each table for its own minimum and keeps the smaller. With links at 5 January and the log
// at 2 January, the second pass replaces the first result.
Result<std::optional<std::string>> oldest_recorded_before(const sql::Connection& conn,
                                                          std::string_view cutoff) {
  std::optional<std::string> oldest;
  for (std::string_view text : {kOldestLinkSql, kOldestLogSql}) {
    auto stmt = conn.prepare(text);
    if (!stmt) return fail(std::move(stmt.error()));
    if (auto bound = stmt->bind_text(1, cutoff); !bound) return fail(std::move(bound.error()));
    auto row = stmt->step();
    if (!row) return fail(std::move(row.error()));
    // A table with no row before the cutoff must not end the search, since the other one may still
    // have one.
    if (!*row || stmt->column_type(0) != sql::ColumnType::Text) continue;
    std::string found = stmt->column_string(0);
    // Comparing the text orders the instants in time only because they are stored in one canonical
    // form.
    if (!oldest || found < *oldest) oldest = std::move(found);
  }
  return oldest;
}

Status mend_branch_archive_instants(const sql::Connection& conn) {
  return conn.execute(kMendBranchArchiveInstantsSql);
}

// Each drop stands alone, so one that fails does not keep the later tables from being dropped.
void drop_temp_tables(const sql::Connection& conn, std::initializer_list<std::string_view> tables) {
  for (std::string_view table : tables) {
    (void)conn.execute("DROP TABLE IF EXISTS temp." + std::string(table));
  }
}

Status detach_cold(const sql::Connection& conn) {
  return conn.execute(kDetachColdSql);
}

// The path is bound as a value, so quotes or spaces in it need no escaping. When the attach fails,
// the statement cache is left as it was.
Status attach_cold(const sql::Connection& conn, std::string_view path) {
  auto stmt = conn.prepare(kAttachColdSql);
  if (!stmt) return fail(std::move(stmt.error()));
  if (auto bound = stmt->bind_text(1, path); !bound) return bound;
  if (auto attached = stmt->run(); !attached) return attached;
  // A statement compiled before the attach does not know the new schema, and the
  // engine expires none of them on an attach. A cached BEGIN IMMEDIATE would then take
  // the write lock of the main file alone, and the archive file's would be taken by the
  // session's first statement there, often a read, upgraded by a later write: for that
  // upgrade the engine skips the busy handler and answers busy at once while another
  // process writes the archive file. Compiled again, BEGIN IMMEDIATE takes both locks
  // as it begins, waiting for each as any write waits.
  conn.clear_statement_cache();
  return {};
}

}  // namespace korvane
