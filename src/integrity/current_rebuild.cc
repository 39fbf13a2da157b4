// The one-transaction repair of links_current.
#include "integrity/current_rebuild.h"

#include <utility>

#include "integrity/current_links_sql.h"
#include "sql/transaction.h"

namespace korvane {

Result<RebuildReport> rebuild_links_current(const sql::Connection& conn) {
  // Every early return below leaves through the guard's rollback (invariant 1); a
  // failure of that rollback is the guard's to swallow, the first failure is the reply.
  auto transaction = sql::Transaction::begin(conn, sql::Transaction::Behavior::kImmediate);
  if (!transaction) return fail(std::move(transaction.error()));
  if (auto cleared = clear_links_current(conn); !cleared) return fail(std::move(cleared.error()));
  auto rows = reproject_links_current(conn);
  if (!rows) return fail(std::move(rows.error()));
  auto drift = measure_current_drift(conn);
  if (!drift) return fail(std::move(drift.error()));
  if (*drift > 0) return fail(errors::RebuildFailed{*drift});
  if (auto committed = transaction->commit(); !committed) {
    return fail(std::move(committed.error()));
  }
  return RebuildReport{.rows_rebuilt = *rows, .drift_after = 0};
}

}  // namespace korvane
