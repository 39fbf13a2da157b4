// Rung 3 -> 4, `traversal-covering-index`: the traversal reads its columns from one covering index
// of links_current instead of the narrower index it replaces.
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

}  // namespace

const schema::MigrationStep kRungTo04 = {"traversal-covering-index", &build, 3, 4, false};

}  // namespace korvane::rungs
