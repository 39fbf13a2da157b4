// ReaderPool: the query-only connections one open store reads through.
//
// Every read of a handle checks one connection out for the length of the read and
// runs inside one read transaction on it (a read of one statement: that statement's
// own), so the lineage it resolves and the rows it reads come from one snapshot of the
// file, and concurrent reads never queue behind a shared connection.
//
// Invariants:
//  (1) Every pooled connection is configured alike: ledger settings, the handle's
//      reader cache size, its vector cache, the pool's map, query_only on. None is
//      ever handed to two users at once.
//  (2) At most `capacity` connections exist; they are opened on demand, so an idle
//      handle keeps one. A checkout that finds none free and the cap reached waits.
//  (3) A connection goes back to the pool only outside any transaction; one that a
//      failed read left inside a transaction is closed instead.
//  (4) A pooled connection keeps its statement cache (sql/statement_cache.h) across
//      checkouts: a read's statements are prepared once per connection, not per read.
// Threading: thread-safe. A Lease is thread-compatible and must not outlive its pool.
// Failure: Engine when a new connection cannot be opened or configured.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.h"
#include "sql/connection.h"
#include "sql/connection_setup.h"
#include "sql/transaction.h"

namespace korvane::sql {
class VectorCache;
}

namespace korvane::detail {

class ReaderPool {
 public:
  // max(4, hardware threads): enough for the reads a Python process drives at once.
  static size_t default_capacity();

  // `vectors`: the handle's vector cache, registered on every connection the pool opens
  // (sql/connection_setup.h); null for none. `map`: how much of the file each maps.
  ReaderPool(std::string path, std::optional<int32_t> cache_size, size_t capacity,
             std::shared_ptr<sql::VectorCache> vectors = {},
             sql::ReaderMap map = sql::ReaderMap::kNone);
  ReaderPool(const ReaderPool&) = delete;
  ReaderPool& operator=(const ReaderPool&) = delete;

  // One checked-out connection, returned to the pool when the lease ends (invariant 3).
  class Lease {
   public:
    Lease(Lease&& other) noexcept
        : pool_(std::exchange(other.pool_, nullptr)), conn_(std::move(other.conn_)) {}
    Lease& operator=(Lease&&) = delete;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease();

    const sql::Connection& conn() const { return conn_; }

   private:
    friend class ReaderPool;
    Lease(ReaderPool* pool, sql::Connection conn) : pool_(pool), conn_(std::move(conn)) {}
    ReaderPool* pool_;  // null once moved from
    sql::Connection conn_;
  };

  // A free connection, a new one while below the cap, or the next one returned.
  // Failure: Engine (opening or configuring a new connection).
  [[nodiscard]] Result<Lease> checkout();

  // Runs `body(conn)` inside one read transaction on a checked-out connection and
  // returns its result. `body` returns a Result. Failure: Engine (checkout, BEGIN,
  // COMMIT), or what `body` returned.
  template <class Body>
  auto read(Body&& body) -> decltype(body(std::declval<const sql::Connection&>()));

  // Runs `body(conn)` on a checked-out connection without an explicit transaction, for
  // a read that is one statement: the engine runs a lone statement in a read
  // transaction of its own, ended when the statement is reset (as the statement
  // cache's lease does before `body` returns), so it sees one snapshot all the same.
  // BEGIN and COMMIT would be two more statements per read, about a tenth of a point
  // read's cost (bench/kv_bench). Requires: `body` runs exactly one statement (a
  // blob reader opened while it steps reads in its snapshot, sql/blob_reader.h).
  // Failure: Engine (checkout), or what `body` returned.
  template <class Body>
  auto read_one_statement(Body&& body) -> decltype(body(std::declval<const sql::Connection&>()));

  size_t capacity() const { return capacity_; }
  // Connections in existence (checked out or idle).
  size_t size() const;

 private:
  void give_back(sql::Connection conn);

  const std::string path_;
  const std::optional<int32_t> cache_size_;
  const size_t capacity_;
  const std::shared_ptr<sql::VectorCache> vectors_;
  const sql::ReaderMap map_;
  mutable std::mutex mutex_;
  std::condition_variable returned_;
  std::vector<sql::Connection> idle_;  // GUARDED_BY(mutex_)
  size_t open_ = 0;                    // GUARDED_BY(mutex_): idle + checked out + opening
};

template <class Body>
auto ReaderPool::read(Body&& body) -> decltype(body(std::declval<const sql::Connection&>())) {
  auto lease = checkout();
  if (!lease) return std::unexpected(std::move(lease.error()));
  auto transaction = sql::Transaction::begin(lease->conn(), sql::Transaction::Behavior::kDeferred);
  if (!transaction) return std::unexpected(std::move(transaction.error()));
  auto result = body(lease->conn());
  // A read transaction has nothing to keep: ending it only releases the snapshot. A
  // failure to end it matters only when the read itself succeeded (the guard then
  // rolls back, and invariant (3) still holds when even that fails).
  if (!result) return result;
  if (auto ended = transaction->commit(); !ended) return std::unexpected(std::move(ended.error()));
  return result;
}

template <class Body>
auto ReaderPool::read_one_statement(Body&& body)
    -> decltype(body(std::declval<const sql::Connection&>())) {
  auto lease = checkout();
  if (!lease) return std::unexpected(std::move(lease.error()));
  return body(lease->conn());
}

}  // namespace korvane::detail
