// Rung 17 -> 18, `branch-partition-indices`: partial indexes of the rows off the trunk.
#include "rungs/rungs.h"

#include "rungs/rung_support.h"

namespace korvane::rungs {
namespace {

Status build(const sql::Connection& conn) {
  return create_index_by_name(conn, {"idx_links_branch", "idx_txlog_branch"});
}

}  // namespace

const schema::MigrationStep kRungTo18 = {"branch-partition-indices", &build, 17, 18, false};

}  // namespace korvane::rungs
