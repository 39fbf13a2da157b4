// The main file's record of the archive file (archive_record.h).
#include "archive/archive_record.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "schema/archive_mark.h"
#include "sql/connection.h"
#include "sql/engine_error.h"
#include "sql/statement.h"
#include "sql/transaction.h"

namespace korvane {
namespace {

using schema::kArchiveRecordName;
using schema::kArchiveSessionsHeldSql;

// The count adds the rows of cold.archive_horizon to those of cold.branches, so a file with 3
// horizon rows and 2 branches is recorded as 5. Where the name has no row yet, the update changes
// nothing and succeeds, which is why the insert follows it.
constexpr std::string_view kUpdateRecordSql =
    "UPDATE main.sqlite_sequence SET seq = (SELECT (SELECT COUNT(*) FROM cold.archive_horizon) "
    "+ (SELECT COUNT(*) FROM cold.branches)) WHERE name = 'korvane_archive_file'";
// The NOT EXISTS makes this a no-op once the update has found a row, so running both in this order
// never adds a second row under the name.
constexpr std::string_view kInsertRecordSql =
    "INSERT INTO main.sqlite_sequence (name, seq) SELECT 'korvane_archive_file', (SELECT "
    "(SELECT COUNT(*) FROM cold.archive_horizon) + (SELECT COUNT(*) FROM cold.branches)) WHERE "
    "NOT EXISTS (SELECT 1 FROM main.sqlite_sequence WHERE name = 'korvane_archive_file')";
constexpr std::string_view kRecordAndHeldSql =
    "SELECT (SELECT seq FROM main.sqlite_sequence WHERE name = 'korvane_archive_file'), "
    "(SELECT (SELECT COUNT(*) FROM cold.archive_horizon) + (SELECT COUNT(*) FROM cold.branches))";
// The three statements above spell out the shared count by hand. Cutting the leading SELECT leaves
// the expression the asserts look for in each of them, so a change to the shared text alone stops
// the build.
constexpr std::string_view kCountText =
    kArchiveSessionsHeldSql.substr(std::string_view("SELECT ").size());
static_assert(kUpdateRecordSql.find(kCountText) != std::string_view::npos &&
              kInsertRecordSql.find(kCountText) != std::string_view::npos &&
              kRecordAndHeldSql.find(kCountText) != std::string_view::npos);
static_assert(kUpdateRecordSql.find(kArchiveRecordName) != std::string_view::npos &&
              kInsertRecordSql.find(kArchiveRecordName) != std::string_view::npos &&
              kRecordAndHeldSql.find(kArchiveRecordName) != std::string_view::npos);

}  // namespace

Status record_archive_file(const sql::Connection& conn) {
  // sqlite_sequence keeps no key on its names: the update, then the insert where none.
  for (std::string_view text : {kUpdateRecordSql, kInsertRecordSql}) {
    if (auto done = conn.execute(text); !done) return done;
  }
  return {};
}

Status record_archive_file_alone(const sql::Connection& conn) {
  auto txn = sql::Transaction::begin(conn, sql::Transaction::Behavior::kImmediate);
  if (!txn) return fail(std::move(txn.error()));
  if (auto recorded = record_archive_file(conn); !recorded) return recorded;
  return txn->commit();
}

namespace {

Status refuse_older_copy(const sql::Connection& conn) {
  auto stmt = conn.prepare(kRecordAndHeldSql);
  if (!stmt) return fail(std::move(stmt.error()));
  auto row = stmt->step();
  if (!row) return fail(std::move(row.error()));
  // The first column is NULL while the database has no record, and then there is nothing to
  // compare the file with.
  if (!*row || stmt->column_type(0) != sql::ColumnType::Integer) return {};
  const int64_t recorded = stmt->column_int64(0);
  const int64_t held = stmt->column_int64(1);
  // With 5 recorded, a file holding 3 is refused and one holding 5 or 6 passes. Holding more is
  // normal, since a session whose closing record failed stays valid.
  if (held >= recorded) return {};
  return fail(sql::engine_other(
      "archive: the archive file holds " + std::to_string(held) +
      " archive sessions, and this database recorded " + std::to_string(recorded) +
      " written into it: it is an older copy of the file, which lacks what the later sessions "
      "moved. Put the newest copy back, or move this one away so that the next archive "
      "begins a new file"));
}

}  // namespace

// The comparison has to come before the record, which overwrites the number it compares with. A
// file this session began skips it, as its low count would otherwise be refused.
Status record_session_start(const sql::Connection& conn, bool began_file) {
  if (!began_file) {
    if (auto refused = refuse_older_copy(conn); !refused) return refused;
  }
  return record_archive_file(conn);
}

}  // namespace korvane
