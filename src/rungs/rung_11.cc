// Rung 10 -> 11, `links-archive-indices`: the two indexes of `links` the archive sessions read by.
#include <array>

#include "rungs/rungs.h"

#include "rungs/rung_support.h"

namespace korvane::rungs {
namespace {

Status build(const sql::Connection& conn) {
  return create_index_by_name(conn, {"idx_links_recorded_at", "idx_links_target"});
}

// What every file at version 11 holds from this rung on (schema/migrations.h).
constexpr std::array<schema::HeldObject, 2> kLays = {{
    {"index", "idx_links_recorded_at"},
    {"index", "idx_links_target"},
}};

}  // namespace

const schema::MigrationStep kRungTo11 = {"links-archive-indices", &build, 10, 11, false, kLays};

}  // namespace korvane::rungs
