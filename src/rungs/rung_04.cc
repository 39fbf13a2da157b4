// Rung 3 -> 4, `traversal-covering-index`: the traversal reads its columns from one covering index
// of links_current instead of the narrower index it replaces.
#include <array>

#include "rungs/rungs.h"
#include "sql/connection.h"

#include "rungs/rung_support.h"

namespace korvane::rungs {
namespace {

constexpr std::string_view kDropSourceActiveIndex = "DROP INDEX IF EXISTS idx_lc_src_active";

Status build(const sql::Connection& conn) {
  if (auto done = create_index_by_name(conn, {"idx_lc_traversal_cover"}); !done) return done;
  return conn.execute(kDropSourceActiveIndex);
}

// What every file at version 4 holds from this rung on (schema/migrations.h).
constexpr std::array<schema::HeldObject, 1> kLays = {{
    {"index", "idx_lc_traversal_cover"},
}};

}  // namespace

const schema::MigrationStep kRungTo04 = {"traversal-covering-index", &build, 3, 4, false, kLays};

}  // namespace korvane::rungs
