// Rung 21 -> 22, `blob-store`: content-addressed blobs with their two guards; and the
// link-log trigger laid again in its current text.
//
// The last step mends files written by builds whose link-log trigger handed the weight
// to json_object, which keeps 15 significant digits: from version 15 on no earlier rung
// replaces that trigger, so such a file would go on logging rounded weights (0.1 + 0.2
// read back as 0.3 by every reconstruction) while passing verification, which checks
// only the payload version. Every file that climbs to 22 leaves with the trigger a new
// file gets.
#include <array>
#include "rungs/rung_support.h"

#include "rungs/rungs.h"
#include "schema/ddl.h"

namespace korvane::rungs {
namespace {

Status build(const sql::Connection& conn) {
  if (auto done = execute_each(
          conn, {ddl::kCreateBlobs, index_text("idx_blobs_put_at"),
                 trigger_text("trg_blobs_frozen_update"), trigger_text("trg_blobs_guard_delete")});
      !done) {
    return done;
  }
  return replace_trigger(conn, "trg_links_log_insert");
}

// What every file at version 22 holds from this rung on (schema/migrations.h).
constexpr std::array<schema::HeldObject, 4> kLays = {{
    {"table", "blobs"},
    {"index", "idx_blobs_put_at"},
    {"trigger", "trg_blobs_frozen_update"},
    {"trigger", "trg_blobs_guard_delete"},
}};

}  // namespace

const schema::MigrationStep kRungTo22 = {"blob-store", &build, 21, 22, false, kLays};

}  // namespace korvane::rungs
