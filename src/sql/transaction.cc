// Transaction: BEGIN, COMMIT and the rolling-back guard.
#include "sql/transaction.h"

#include <utility>

#include "sql/connection.h"
#include "sql/engine_error.h"
#include "sql/fault_injection.h"
#include "sql/statement_cache.h"

namespace korvane::sql {
namespace {

// Transaction control runs on every read and every write transaction: from the cache.
Status run_cached(const Connection& conn, std::string_view sql) {
  auto stmt = conn.cached(sql);
  if (!stmt) return fail(std::move(stmt.error()));
  return (*stmt)->run();
}

}  // namespace

Result<Transaction> Transaction::begin(const Connection& conn, Behavior behavior) {
  // A write waits for the copy of a WAL past its hard bound before it takes the lock,
  // which the copy needs to start the WAL again.
  if (behavior == Behavior::kImmediate) {
    if (auto room = conn.await_wal_room(); !room) return fail(std::move(room.error()));
  }
  auto begun = run_cached(conn, behavior == Behavior::kImmediate ? "BEGIN IMMEDIATE" : "BEGIN");
  if (!begun) return fail(std::move(begun.error()));
  return Transaction(&conn);
}

Transaction::Transaction(Transaction&& other) noexcept
    : conn_(other.conn_), active_(std::exchange(other.active_, false)) {}

Transaction::~Transaction() {
  if (active_) (void)rollback();
}

Status Transaction::commit() {
  // Refused before COMMIT runs: the transaction stays open, as after a COMMIT that
  // failed without ending it, and the guard rolls it back.
  if (std::optional<int> code = internal::forced_result(FaultSite::Commit, conn_->db_)) {
    return fail(engine_failure(nullptr, *code));
  }
  Status committed = run_cached(*conn_, "COMMIT");
  if (committed) {
    active_ = false;
    return {};
  }
  // keep active_ so the destructor rolls back what the failed COMMIT left open
  if (!conn_->in_transaction()) active_ = false;
  return committed;
}

Status Transaction::rollback() {
  active_ = false;
  if (!conn_->in_transaction()) return {};
  return run_cached(*conn_, "ROLLBACK");
}

}  // namespace korvane::sql
