// The links_current mirror trigger: dropped and restored around a deferred import, and
// restored with a re-derived links_current at open.
#include "integrity/links_mirror.h"

#include <utility>

#include "integrity/current_links_sql.h"
#include "schema/ddl.h"
#include "sql/connection.h"
#include "sql/transaction.h"

namespace korvane {

Status set_links_mirror(const sql::Connection& conn, MirrorAction action) {
  // Schema statements, prepared for their one use (current_links_sql.h, invariant 4).
  return conn.execute(action == MirrorAction::kDrop ? kDropLinksCurrentSyncSql
                                                    : ddl::kCreateTrgLinksCurrentSync);
}

Result<std::optional<uint64_t>> restore_missing_links_mirror(const sql::Connection& conn) {
  // The presence is read inside the transaction, under the write lock: another process
  // cannot restore or drop the trigger between the look and the repair.
  auto transaction = sql::Transaction::begin(conn, sql::Transaction::Behavior::kImmediate);
  if (!transaction) return fail(std::move(transaction.error()));
  auto present = links_mirror_present(conn);
  if (!present) return fail(std::move(present.error()));
  if (*present) return std::optional<uint64_t>();  // the guard rolls back an empty transaction
  // Invariant (3): every early return below rolls back through the guard.
  if (auto laid = set_links_mirror(conn, MirrorAction::kRestore); !laid) {
    return fail(std::move(laid.error()));
  }
  if (auto cleared = clear_links_current(conn); !cleared) return fail(std::move(cleared.error()));
  auto rows = reproject_links_current(conn);
  if (!rows) return fail(std::move(rows.error()));
  if (auto committed = transaction->commit(); !committed) {
    return fail(std::move(committed.error()));
  }
  return std::optional<uint64_t>(*rows);
}

Status commands::LinksCurrentMirror::handle(TurnContext& context) {
  return set_links_mirror(context.writer, action);  // no stamp: nothing is recorded
}

}  // namespace korvane
