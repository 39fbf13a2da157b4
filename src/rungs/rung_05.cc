// Rung 4 -> 5, `concepts-fts`: the full-text index of concepts, the triggers of that time, and the
// index filled from the rows already there.
#include <array>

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

// What every file at version 5 holds from this rung on (schema/migrations.h).
constexpr std::array<schema::HeldObject, 12> kLays = {{
    {"table", "concepts_fts"},
    {"trigger", "trg_concepts_monotonic_ra"},
    {"trigger", "trg_concepts_guard_delete"},
    {"trigger", "trg_links_guard_delete"},
    {"trigger", "trg_txlog_guard_delete"},
    {"trigger", "trg_concepts_fts_insert"},
    {"trigger", "trg_concepts_fts_update"},
    {"trigger", "trg_concepts_fts_delete"},
    {"trigger", "trg_links_single_open"},
    {"trigger", "trg_concepts_log_insert"},
    {"trigger", "trg_concepts_log_update"},
    {"trigger", "trg_links_log_insert"},
}};

}  // namespace

const schema::MigrationStep kRungTo05 = {"concepts-fts", &build, 4, 5, false, kLays};

}  // namespace korvane::rungs
