// Rung 4 -> 5, `concepts-fts`: the full-text index of concepts, the triggers of that time, and the
// index filled from the rows already there.
#include "rungs/rungs.h"
#include "sql/connection.h"

#include "rungs/rung_support.h"
#include "schema/ddl.h"

namespace korvane::rungs {
namespace {

Status build(const sql::Connection& conn) {
  if (auto done = conn.execute(ddl::kCreateConceptsFts); !done) return done;
  if (auto done = lay_legacy_triggers(conn); !done) return done;
  return conn.execute(kRebuildConceptsFts);
}

}  // namespace

const schema::MigrationStep kRungTo05 = {"concepts-fts", &build, 4, 5, false};

}  // namespace korvane::rungs
