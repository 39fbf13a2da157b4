// Rung 15 -> 16, `log-integrity-bit`: one row that says whether log rows were ever
// removed, seeded from the log as it stands (fewer rows than sequence numbers issued
// means some went before this rung) and kept by a trigger from here on.
#include <array>
#include "rungs/rung_support.h"

#include "rungs/rungs.h"
#include "schema/ddl.h"

namespace korvane::rungs {
namespace {

Status build(const sql::Connection& conn) {
  return execute_each(
      conn, {ddl::kCreateLogIntegrity, ddl::kSeedLogIntegrity, trigger_text("trg_txlog_mark_gap")});
}

// What every file at version 16 holds from this rung on (schema/migrations.h).
constexpr std::array<schema::HeldObject, 2> kLays = {{
    {"table", "log_integrity"},
    {"trigger", "trg_txlog_mark_gap"},
}};

}  // namespace

const schema::MigrationStep kRungTo16 = {"log-integrity-bit", &build, 15, 16, false, kLays};

}  // namespace korvane::rungs
