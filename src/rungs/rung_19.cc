// Rung 18 -> 19, `single-open-plan-pin`: the single-open probe pins its plan to the open-interval
// index (the unary + keeps branch_id out of the index choice).
#include "rungs/rungs.h"

#include "rungs/rung_support.h"

namespace korvane::rungs {
namespace {

Status build(const sql::Connection& conn) {
  return replace_trigger(conn, "trg_links_single_open");
}

}  // namespace

const schema::MigrationStep kRungTo19 = {"single-open-plan-pin", &build, 18, 19, false};

}  // namespace korvane::rungs
