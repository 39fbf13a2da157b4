// Rung 5 -> 6, `single-open-interval-index`: the index the single-open probe of links_current
// reads.
#include <array>

#include "rungs/rungs.h"

#include "rungs/rung_support.h"

namespace korvane::rungs {
namespace {

Status build(const sql::Connection& conn) {
  return create_index_by_name(conn, {"idx_lc_open_interval"});
}

// What every file at version 6 holds from this rung on (schema/migrations.h).
constexpr std::array<schema::HeldObject, 1> kLays = {{
    {"index", "idx_lc_open_interval"},
}};

}  // namespace

const schema::MigrationStep kRungTo06 = {"single-open-interval-index", &build, 5, 6, false, kLays};

}  // namespace korvane::rungs
