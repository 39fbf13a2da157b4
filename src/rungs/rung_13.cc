// Rung 12 -> 13, `branches-archive-gate`: the branch delete guard lets an archive session through.
#include "rungs/rungs.h"

#include "rungs/rung_support.h"

namespace korvane::rungs {
namespace {

Status build(const sql::Connection& conn) {
  return replace_trigger(conn, "trg_branches_frozen_delete");
}

}  // namespace

const schema::MigrationStep kRungTo13 = {"branches-archive-gate", &build, 12, 13, false};

}  // namespace korvane::rungs
