// The stamp's statements.
#include "writer/stamp_sql.h"

#include <array>
#include <utility>
#include <vector>

#include "sql/connection.h"
#include "sql/statement.h"
#include "sql/statement_cache.h"
#include "util/enum_index.h"

namespace korvane {
namespace {

// Builds and runs the two reads behind a write stamp. WriteStamps::issue calls data_version first
// and calls newest_stamp for a turn only when the version differs from the one it last saw. The
// source texts below are joined into one compound query per NewestStampRead form, and both reads
// lease their statement from the connection. An engine failure comes back as an error, while a
// missing stamp is an empty optional.
constexpr std::string_view kConceptsStamp = "SELECT MAX(recorded_at) AS recorded_at FROM concepts";
constexpr std::string_view kLinksStamp = "SELECT MAX(recorded_at) AS recorded_at FROM links";
constexpr std::string_view kLogStamp =
    "SELECT MAX(recorded_at) AS recorded_at FROM transaction_log";
// Invariant (3).
constexpr std::string_view kEveryForkStamp =
    "SELECT MAX(created_at) AS recorded_at FROM branches WHERE parent_id IS NOT NULL";
// Invariant (4): a scalar subquery, since an ORDER BY inside UNION ALL would order the
// whole compound.
constexpr std::string_view kNewestForkStamp =
    "SELECT (SELECT created_at FROM branches WHERE parent_id IS NOT NULL ORDER BY rowid DESC "
    "LIMIT 1) AS recorded_at";

std::string build_newest_stamp_sql(NewestStampRead read) {
  std::vector<std::string_view> sources;
  if (read == NewestStampRead::Seed) sources.push_back(kConceptsStamp);
  sources.push_back(kLinksStamp);
  sources.push_back(kLogStamp);
  // With no fork, either text yields one NULL row, which the outer MAX skips, so the other sources
  // still decide.
  sources.push_back(read == NewestStampRead::Turn ? kNewestForkStamp : kEveryForkStamp);

  constexpr std::string_view kIndent = "                 ";  // 17 spaces
  std::string sql = "SELECT MAX(recorded_at) AS recorded_at FROM (\n";
  for (size_t i = 0; i < sources.size(); ++i) {
    // The joiner precedes each source but the first: a turn's three sources get two UNION ALL
    // lines, the seed's four get three.
    if (i > 0) sql.append("\n").append(kIndent).append("UNION ALL\n");
    sql.append(kIndent).append(sources[i]);
  }
  sql += "\n             )";
  return sql;
}

}  // namespace

const std::string& newest_stamp_sql(NewestStampRead read) {
  // Entries must stand in enumerator order, Seed at 0 and Turn at 1, because the cast below
  // indexes by value.
  static const std::array<std::string, 2> kTexts = {build_newest_stamp_sql(NewestStampRead::Seed),
                                                    build_newest_stamp_sql(NewestStampRead::Turn)};
  return kTexts[static_cast<size_t>(read)];
}

Result<int64_t> data_version(const sql::Connection& conn) {
  auto lease = conn.cached(kDataVersionSql);
  if (!lease) return fail(std::move(lease.error()));
  // The reference points into the lease, which must therefore outlive each use of stmt.
  sql::Statement& stmt = **lease;
  auto row = stmt.step();
  if (!row) return fail(std::move(row.error()));
  constexpr int kVersion = index_of(DataVersionColumn::data_version);
  // The row test comes first, so no column is read when the step gave no row.
  if (!*row || stmt.column_type(kVersion) != sql::ColumnType::Integer) {
    return fail(sql::engine_other("PRAGMA data_version answered no integer"));
  }
  return stmt.column_int64(kVersion);
}

Result<std::optional<std::string>> newest_stamp(const sql::Connection& conn, NewestStampRead read) {
  auto lease = conn.cached(newest_stamp_sql(read));
  if (!lease) return fail(std::move(lease.error()));
  sql::Statement& stmt = **lease;
  auto row = stmt.step();
  if (!row) return fail(std::move(row.error()));
  constexpr int kRecordedAt = index_of(NewestStampColumn::recorded_at);
  // MAX without GROUP BY returns a row even over empty tables, so a file with no stamps shows up
  // here as a NULL column.
  if (!*row || stmt.column_type(kRecordedAt) != sql::ColumnType::Text) {  // invariant (5)
    return std::optional<std::string>();
  }
  return std::optional<std::string>(stmt.column_string(kRecordedAt));
}

}  // namespace korvane
