// Rung 2 -> 3, `analytics-annotations`: adds the per-concept annotations table.
#include <array>

#include "rungs/rungs.h"

#include "schema/ddl.h"
#include "sql/connection.h"

namespace korvane::rungs {
namespace {

Status build(const sql::Connection& conn) {
  return conn.execute(ddl::kCreateAnalyticsAnnotations);
}

// What every file at version 3 holds from this rung on (schema/migrations.h).
constexpr std::array<schema::HeldObject, 1> kLays = {{
    {"table", "analytics_annotations"},
}};

}  // namespace

const schema::MigrationStep kRungTo03 = {"analytics-annotations", &build, 2, 3, false, kLays};

}  // namespace korvane::rungs
