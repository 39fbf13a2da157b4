// Rung 22 -> 23, `typed-walk-indices`: a walk restricted to some link types seeks only
// those links of the nodes it reaches. links_current's covering index of the walk takes
// the type right after the source (laid again in that order), and the link log gains
// the index of its link rows by type and entity.
//
// The covering index keeps its name and its columns, so the write cost of links_current
// is unchanged; the log's index is one more entry per logged link.
#include <array>

#include "rungs/rung_support.h"
#include "rungs/rungs.h"
#include "sql/connection.h"

namespace korvane::rungs {
namespace {

constexpr std::string_view kDropTraversalCover = "DROP INDEX IF EXISTS idx_lc_traversal_cover";

Status build(const sql::Connection& conn) {
  if (auto done = conn.execute(kDropTraversalCover); !done) return done;
  return create_index_by_name(conn, {"idx_lc_traversal_cover", "idx_txlog_link_type"});
}

// What every file at version 23 holds from this rung on (schema/migrations.h).
constexpr std::array<schema::HeldObject, 1> kLays = {{
    {"index", "idx_txlog_link_type"},
}};

}  // namespace

const schema::MigrationStep kRungTo23 = {"typed-walk-indices", &build, 22, 23, false, kLays};

}  // namespace korvane::rungs
