// Rung 19 -> 20, `kv-store`: the key-value table.
#include "rungs/rungs.h"

#include "schema/ddl.h"
#include "sql/connection.h"

namespace korvane::rungs {
namespace {

Status build(const sql::Connection& conn) {
  return conn.execute(ddl::kCreateKvStore);
}

}  // namespace

const schema::MigrationStep kRungTo20 = {"kv-store", &build, 19, 20, false};

}  // namespace korvane::rungs
