// Rung 17 -> 18, `branch-partition-indices`: partial indexes of the rows off the trunk.
#include <array>

#include "rungs/rungs.h"

#include "rungs/rung_support.h"

namespace korvane::rungs {
namespace {

Status build(const sql::Connection& conn) {
  return create_index_by_name(conn, {"idx_links_branch", "idx_txlog_branch"});
}

// What every file at version 18 holds from this rung on (schema/migrations.h).
constexpr std::array<schema::HeldObject, 2> kLays = {{
    {"index", "idx_links_branch"},
    {"index", "idx_txlog_branch"},
}};

}  // namespace

const schema::MigrationStep kRungTo18 = {"branch-partition-indices", &build, 17, 18, false, kLays};

}  // namespace korvane::rungs
