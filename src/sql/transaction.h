// Transaction: a guard over one BEGIN ... COMMIT on a Connection.
//
// The guard rolls back in its destructor unless commit() succeeded. A failed COMMIT
// (busy, full disk) leaves the engine's transaction open; the guard then still owns
// it and rolls it back, so a connection is never left inside a stray transaction.
// Where the engine already rolled back by itself (some I/O and full-disk errors
// do), the guard notices through the autocommit flag and does nothing. BEGIN, COMMIT
// and ROLLBACK run from the connection's statement cache; COMMIT is the commit site
// of the fault seam (fault_injection.h).
//
// Threading: confined, with its Connection, to one thread. The Connection must
// outlive the guard.
#pragma once

#include "error.h"

namespace korvane::sql {

class Connection;

class Transaction {
 public:
  enum class Behavior : uint8_t { kDeferred, kImmediate };

  // Failure: Engine (for example busy past the connection's timeout).
  [[nodiscard]] static Result<Transaction> begin(const Connection& conn, Behavior behavior);

  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  const Connection& connection() const { return *conn_; }

  // Failure: Engine; the transaction is then rolled back by the guard.
  [[nodiscard]] Status commit();
  // Failure: Engine. Rolling back a transaction the engine already ended is a no-op.
  [[nodiscard]] Status rollback();

 private:
  explicit Transaction(const Connection* conn) : conn_(conn) {}

  const Connection* conn_;
  bool active_ = true;  // the guard still owes a COMMIT or ROLLBACK
};

}  // namespace korvane::sql
