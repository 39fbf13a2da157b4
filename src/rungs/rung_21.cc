// Rung 20 -> 21, `concepts-extra`: concepts carry a JSON object `extra` ('{}' for every
// concept already there), the concept log writes payload 3 with it, and the extra-field
// index of the `layer` key is laid.
#include <array>
#include "rungs/rung_support.h"

#include "rungs/rungs.h"
#include "sql/connection.h"

namespace korvane::rungs {
namespace {

constexpr std::string_view kAddExtra =
    "ALTER TABLE concepts ADD COLUMN extra TEXT NOT NULL DEFAULT '{}'";

Status build(const sql::Connection& conn) {
  if (auto done = conn.execute(kAddExtra); !done) return done;
  if (auto done = replace_trigger(conn, "trg_concepts_log_insert"); !done) return done;
  if (auto done = replace_trigger(conn, "trg_concepts_log_update"); !done) return done;
  return conn.execute(index_text("idx_concepts_extra_layer"));
}

// What every file at version 21 holds from this rung on (schema/migrations.h).
constexpr std::array<schema::HeldObject, 1> kLays = {{
    {"index", "idx_concepts_extra_layer"},
}};

}  // namespace

const schema::MigrationStep kRungTo21 = {"concepts-extra", &build, 20, 21, false, kLays};

}  // namespace korvane::rungs
