// Rung 13 -> 14, `lineage-cut-index`: the index of links_current that lineage reads cut by.
#include <array>

#include "rungs/rungs.h"

#include "rungs/rung_support.h"

namespace korvane::rungs {
namespace {

Status build(const sql::Connection& conn) {
  return create_index_by_name(conn, {"idx_lc_lineage_cut"});
}

// What every file at version 14 holds from this rung on (schema/migrations.h).
constexpr std::array<schema::HeldObject, 1> kLays = {{
    {"index", "idx_lc_lineage_cut"},
}};

}  // namespace

const schema::MigrationStep kRungTo14 = {"lineage-cut-index", &build, 13, 14, false, kLays};

}  // namespace korvane::rungs
