// Rung 8 -> 9, `concepts-guard-marker-gated`: the concept delete guard lets an archive session
// through.
#include "rungs/rungs.h"

#include "rungs/rung_support.h"

namespace korvane::rungs {
namespace {

Status build(const sql::Connection& conn) {
  return replace_trigger(conn, "trg_concepts_guard_delete");
}

}  // namespace

const schema::MigrationStep kRungTo09 = {"concepts-guard-marker-gated", &build, 8, 9, false};

}  // namespace korvane::rungs
