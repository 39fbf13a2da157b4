// Rung 19 -> 20, `kv-store`: the key-value table.
#include <array>

#include "rungs/rungs.h"

#include "schema/ddl.h"
#include "sql/connection.h"

namespace korvane::rungs {
namespace {

Status build(const sql::Connection& conn) {
  return conn.execute(ddl::kCreateKvStore);
}

// What every file at version 20 holds from this rung on (schema/migrations.h).
constexpr std::array<schema::HeldObject, 1> kLays = {{
    {"table", "kv_store"},
}};

}  // namespace

const schema::MigrationStep kRungTo20 = {"kv-store", &build, 19, 20, false, kLays};

}  // namespace korvane::rungs
