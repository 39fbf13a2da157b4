// Rung 16 -> 17, `txlog-fold-partition-index`: the index the log fold partitions by.
#include <array>

#include "rungs/rungs.h"

#include "rungs/rung_support.h"

namespace korvane::rungs {
namespace {

Status build(const sql::Connection& conn) {
  return create_index_by_name(conn, {"idx_txlog_fold_partition"});
}

// What every file at version 17 holds from this rung on (schema/migrations.h).
constexpr std::array<schema::HeldObject, 1> kLays = {{
    {"index", "idx_txlog_fold_partition"},
}};

}  // namespace

const schema::MigrationStep kRungTo17 = {
    "txlog-fold-partition-index", &build, 16, 17, false, kLays};

}  // namespace korvane::rungs
