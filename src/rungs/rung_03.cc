// Rung 2 -> 3, `analytics-annotations`: adds the per-concept annotations table.
#include "rungs/rungs.h"

#include "schema/ddl.h"
#include "sql/connection.h"

namespace korvane::rungs {
namespace {

Status build(const sql::Connection& conn) {
  return conn.execute(ddl::kCreateAnalyticsAnnotations);
}

}  // namespace

const schema::MigrationStep kRungTo03 = {"analytics-annotations", &build, 2, 3, false};

}  // namespace korvane::rungs
