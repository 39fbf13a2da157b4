// Transaction: BEGIN, COMMIT and the rolling-back guard.
#include "sql/transaction.h"

#include <sqlite3.h>

#include <utility>

#include "sql/connection.h"

namespace korvane::sql {

Result<Transaction> Transaction::begin(const Connection& conn, Behavior behavior) {
  auto begun = conn.execute(behavior == Behavior::kImmediate ? "BEGIN IMMEDIATE" : "BEGIN");
  if (!begun) return fail(std::move(begun.error()));
  return Transaction(&conn);
}

Transaction::Transaction(Transaction&& other) noexcept
    : conn_(other.conn_), active_(std::exchange(other.active_, false)) {}

Transaction::~Transaction() {
  if (active_) (void)rollback();
}

bool Transaction::engine_in_transaction() const {
  return sqlite3_get_autocommit(conn_->raw()) == 0;
}

Status Transaction::commit() {
  auto committed = conn_->execute("COMMIT");
  if (committed) {
    active_ = false;
    return {};
  }
  // keep active_ so the destructor rolls back what the failed COMMIT left open
  if (!engine_in_transaction()) active_ = false;
  return committed;
}

Status Transaction::rollback() {
  active_ = false;
  if (!engine_in_transaction()) return {};
  return conn_->execute("ROLLBACK");
}

}  // namespace korvane::sql
