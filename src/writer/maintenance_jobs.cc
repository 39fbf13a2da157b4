// Full-text rebuild and statistics jobs.
#include "writer/maintenance_jobs.h"

#include "sql/connection.h"

namespace korvane {

Status rebuild_fts_index(const sql::Connection& conn) {
  return conn.execute("INSERT INTO concepts_fts (concepts_fts) VALUES ('rebuild');");
}

Status run_statistics(const sql::Connection& conn, bool optimize) {
  return conn.execute(optimize ? "PRAGMA optimize;" : "ANALYZE;");
}

}  // namespace korvane
