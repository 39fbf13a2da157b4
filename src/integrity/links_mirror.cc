// The links_current mirror trigger: dropped and restored around a deferred import, the
// import's record in the file, and the repair at open of an import that did not finish.
#include "integrity/links_mirror.h"

#include <utility>

#include "integrity/current_links_sql.h"
#include "schema/ddl.h"
#include "sql/connection.h"
#include "sql/engine_error.h"
#include "sql/transaction.h"

namespace korvane {

Result<int64_t> open_deferred_window(const sql::Connection& conn) {
  // Invariant (2): the record is in the file before the trigger can be missed.
  auto transaction = sql::Transaction::begin(conn, sql::Transaction::Behavior::kImmediate);
  if (!transaction) return fail(std::move(transaction.error()));
  auto recorded = record_deferred_import(conn);
  if (!recorded) return fail(std::move(recorded.error()));
  // A schema statement, prepared for its one use (current_links_sql.h, invariant 4).
  if (auto dropped = conn.execute(kDropLinksCurrentSyncSql); !dropped) {
    return fail(std::move(dropped.error()));
  }
  if (auto committed = transaction->commit(); !committed) {
    return fail(std::move(committed.error()));
  }
  return *recorded;
}

Status restore_links_mirror(const sql::Connection& conn) {
  return conn.execute(ddl::kCreateTrgLinksCurrentSync);
}

Status settle_deferred_window(const sql::Connection& conn, int64_t import_id) {
  auto transaction = sql::Transaction::begin(conn, sql::Transaction::Behavior::kImmediate);
  if (!transaction) return fail(std::move(transaction.error()));
  if (auto settled = settle_deferred_import(conn, import_id); !settled) return settled;
  return transaction->commit();
}

Result<std::optional<MirrorRepair>> repair_unfinished_deferred_import(const sql::Connection& conn) {
  // What needs repair is read inside the transaction, under the write lock: another
  // process cannot open or close a window between the look and the repair.
  auto transaction = sql::Transaction::begin(conn, sql::Transaction::Behavior::kImmediate);
  if (!transaction) return fail(std::move(transaction.error()));
  auto present = links_mirror_present(conn);
  if (!present) return fail(std::move(present.error()));
  auto recorded = deferred_import_recorded(conn);
  if (!recorded) return fail(std::move(recorded.error()));
  if (*present && !*recorded) return std::optional<MirrorRepair>();  // rolls back, empty
  // Invariant (3): every early return below rolls back through the guard.
  if (auto laid = restore_links_mirror(conn); !laid) return fail(std::move(laid.error()));
  if (auto dropped = drop_shadow_table(conn); !dropped) return fail(std::move(dropped.error()));
  if (auto cleared = clear_links_current(conn); !cleared) return fail(std::move(cleared.error()));
  auto rows = reproject_links_current(conn);
  if (!rows) return fail(std::move(rows.error()));
  if (auto dropped = drop_deferred_import_records(conn); !dropped) {
    return fail(std::move(dropped.error()));
  }
  if (auto committed = transaction->commit(); !committed) {
    return fail(std::move(committed.error()));
  }
  return std::optional<MirrorRepair>(MirrorRepair{
      .trigger_was_missing = !*present, .import_was_recorded = *recorded, .rows = *rows});
}

Result<int64_t> commands::LinksCurrentMirror::handle(TurnContext& context) {
  // No stamp: nothing is recorded in the log.
  switch (action) {
    case MirrorAction::kDrop:
      return open_deferred_window(context.writer);
    case MirrorAction::kRestore:
      if (auto laid = restore_links_mirror(context.writer); !laid) {
        return fail(std::move(laid.error()));
      }
      return int64_t{0};
    case MirrorAction::kSettle:
      if (auto settled = settle_deferred_window(context.writer, import_id); !settled) {
        return fail(std::move(settled.error()));
      }
      return int64_t{0};
  }
  return fail(sql::engine_other("unknown mirror action"));
}

}  // namespace korvane
