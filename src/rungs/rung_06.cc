// Rung 5 -> 6, `single-open-interval-index`: the index the single-open probe of links_current
// reads.
#include "rungs/rungs.h"

#include "rungs/rung_support.h"

namespace korvane::rungs {
namespace {

Status build(const sql::Connection& conn) {
  return create_index_by_name(conn, {"idx_lc_open_interval"});
}

}  // namespace

const schema::MigrationStep kRungTo06 = {"single-open-interval-index", &build, 5, 6, false};

}  // namespace korvane::rungs
