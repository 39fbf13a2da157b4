// The indexes laid for speed, and the set-back of a file stamped 23 for them.
#include "schema/speed_indexes.h"

#include <algorithm>
#include <string>
#include <vector>

#include "schema/ddl.h"
#include "schema/migration_sql.h"
#include "sql/connection.h"
#include "sql/transaction.h"

namespace korvane::ddl {

const std::string_view kCreateIdxLcTypedWalk =
    R"sql(CREATE INDEX IF NOT EXISTS idx_lc_typed_walk ON links_current (source_id, edge_type, valid_from, valid_to, weight, target_id);)sql";

// The type is the payload's as the engine's JSON reader gives it (cut at a NUL), so a
// reader seeks it with the same expression over the quoted type and keeps its exact test
// of the payload.
const std::string_view kCreateIdxTxlogLinkType =
    R"sql(CREATE INDEX IF NOT EXISTS idx_txlog_link_type ON transaction_log (json_extract(payload, '$.edge_type'), entity_id) WHERE table_name = 'links';)sql";

const std::array<std::string_view, 2> kCreateSpeedIndices = {
    kCreateIdxLcTypedWalk,
    kCreateIdxTxlogLinkType,
};

}  // namespace korvane::ddl

namespace korvane::schema {
namespace {

constexpr std::string_view kDropTraversalCover = "DROP INDEX IF EXISTS idx_lc_traversal_cover";

// Invariant (3): the typed order is laid under its own name before the declared one
// replaces it.
Status set_back(const sql::Connection& conn) {
  for (std::string_view text : {ddl::kCreateIdxLcTypedWalk, kDropTraversalCover,
                                ddl::kCreateIdxLcTraversalCover, ddl::kCreateIdxTxlogLinkType}) {
    if (auto done = conn.execute(text); !done) return done;
  }
  return {};
}

}  // namespace

const MigrationStep kSetBackTypedWalkStamp = {"typed-walk-indices-set-back", &set_back,
                                              kTypedWalkStamp, kCurrentSchemaVersion, false};

Status lay_speed_indexes(const sql::Connection& conn) {
  auto objects = read_schema_objects(conn);
  if (!objects) return fail(std::move(objects.error()));
  const std::vector<std::string> names =
      ddl_object_names(ddl::kCreateSpeedIndices, "create index if not exists ");
  if (std::all_of(names.begin(), names.end(), [&](const std::string& name) {
        return find_schema_object(*objects, "index", name);
      })) {
    return {};  // invariant (2)
  }
  auto transaction = sql::Transaction::begin(conn, sql::Transaction::Behavior::kImmediate);
  if (!transaction) return fail(std::move(transaction.error()));
  for (std::string_view text : ddl::kCreateSpeedIndices) {
    if (auto done = conn.execute(text); !done) return done;
  }
  return transaction->commit();
}

}  // namespace korvane::schema
