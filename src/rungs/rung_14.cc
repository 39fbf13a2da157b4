// Rung 13 -> 14, `lineage-cut-index`: the index of links_current that lineage reads cut by.
#include "rungs/rungs.h"

#include "rungs/rung_support.h"

namespace korvane::rungs {
namespace {

Status build(const sql::Connection& conn) {
  return create_index_by_name(conn, {"idx_lc_lineage_cut"});
}

}  // namespace

const schema::MigrationStep kRungTo14 = {"lineage-cut-index", &build, 13, 14, false};

}  // namespace korvane::rungs
