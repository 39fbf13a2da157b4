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
// reader seeks it with the same expression over the quoted type. After the key of the
// log's partition index come the recorded instant and the link's members as the JSON
// reader gives them, and whether the payload spells a NUL: a reader at a recorded
// instant finds each entity's newest version and tests and returns it from the index
// alone, and takes a member from the payload itself only where the JSON reader's value
// may differ from the exact one (lineage_log_sql.h).
const std::string_view kCreateIdxTxlogLinkType =
    R"sql(CREATE INDEX IF NOT EXISTS idx_txlog_link_walk ON transaction_log (json_extract(payload, '$.edge_type'), entity_id, branch_id, seq_id DESC, recorded_at, json_extract(payload, '$.source_id'), json_extract(payload, '$.target_id'), json_extract(payload, '$.valid_from'), json_extract(payload, '$.valid_to'), json_extract(payload, '$.weight'), instr(payload, '\u0000')) WHERE table_name = 'links';)sql";

const std::array<std::string_view, 2> kCreateSpeedIndices = {
    kCreateIdxLcTypedWalk,
    kCreateIdxTxlogLinkType,
};

}  // namespace korvane::ddl

namespace korvane::schema {
namespace {

constexpr std::string_view kDropTraversalCover = "DROP INDEX IF EXISTS idx_lc_traversal_cover";
// Invariant (4).
constexpr std::string_view kDropTypeOnlyLogIndex = "DROP INDEX IF EXISTS idx_txlog_link_type";

// Invariant (3): the typed order is laid under its own name before the declared one
// replaces it.
Status set_back(const sql::Connection& conn) {
  for (std::string_view text :
       {ddl::kCreateIdxLcTypedWalk, kDropTraversalCover, ddl::kCreateIdxLcTraversalCover,
        ddl::kCreateIdxTxlogLinkType, kDropTypeOnlyLogIndex}) {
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
  if (auto done = conn.execute(kDropTypeOnlyLogIndex); !done) return done;
  return transaction->commit();
}

}  // namespace korvane::schema
