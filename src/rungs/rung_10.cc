// Rung 9 -> 10, `concepts-log-insert-marker-gated`: a concept inserted by an archive
// session (a rehydration) is not logged again.
#include "rungs/rung_support.h"
#include "rungs/rungs.h"
#include "sql/connection.h"

namespace korvane::rungs {
namespace {

// The gated insert log is the third of the legacy texts.
constexpr size_t kGatedConceptsLogInsert = 2;

Status build(const sql::Connection& conn) {
  if (auto done = drop_trigger(conn, "trg_concepts_log_insert"); !done) return done;
  return conn.execute(kLegacyTriggers[kGatedConceptsLogInsert]);
}

}  // namespace

const schema::MigrationStep kRungTo10 = {"concepts-log-insert-marker-gated", &build, 9, 10, false};

}  // namespace korvane::rungs
