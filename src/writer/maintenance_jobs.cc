// Full-text rebuild and statistics jobs: one statement each, named here.
#include "writer/maintenance_jobs.h"

#include "sql/connection.h"

namespace korvane {
namespace {

// The full-text table's own command: re-reads every row of its content table.
constexpr std::string_view kRebuildFtsSql =
    "INSERT INTO concepts_fts (concepts_fts) VALUES ('rebuild');";
constexpr std::string_view kAnalyzeSql = "ANALYZE;";
constexpr std::string_view kOptimizeSql = "PRAGMA optimize;";

}  // namespace

Status rebuild_fts_index(const sql::Connection& conn) {
  return conn.execute(kRebuildFtsSql);
}

Status run_statistics(const sql::Connection& conn, bool optimize) {
  return conn.execute(optimize ? kOptimizeSql : kAnalyzeSql);
}

}  // namespace korvane
