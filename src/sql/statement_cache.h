// StatementCache: the prepared statements of one connection, keyed by their SQL text,
// and CachedStatement, the lease through which a caller uses one of them.
//
// Every connection owns one cache (Connection::cached). A statement is prepared on its
// text's first use and reused until it is evicted or the cache is cleared.
//
// Invariants:
//  (1) At most `capacity` idle statements are kept; a miss that finds the cache full
//      finalizes the least recently used idle one.
//  (2) A cached statement is leased to one user at a time. A second lease of a text
//      whose statement is out gets a statement of its own, prepared for it and
//      finalized when that lease ends, so two users never share bindings or a cursor.
//  (3) Ending a lease resets the statement and clears its bindings
//      (Statement::reset, the one place that does both), whether or not its last
//      step failed, so the next lease starts clean and no read transaction outlives
//      the lease.
//  (4) Clearing finalizes every idle statement at once; one out on a lease is
//      finalized when that lease ends instead of returning.
// Threading: confined, with its Connection, to the thread that uses the connection.
// A lease must not outlive the cache, and so its Connection (asserted in debug builds).
// Failure: a miss fails as Connection::prepare does; a hit cannot fail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>

#include "error.h"
#include "sql/statement.h"

namespace korvane::sql {

class Connection;
class StatementCache;

// A lease of one prepared statement (invariants 2 and 3): use it through * and ->,
// end it by letting it go. Move-only; it must end before its connection does.
class CachedStatement {
 public:
  CachedStatement(CachedStatement&& other) noexcept;
  CachedStatement& operator=(CachedStatement&&) = delete;
  CachedStatement(const CachedStatement&) = delete;
  CachedStatement& operator=(const CachedStatement&) = delete;
  ~CachedStatement();  // invariant (3)

  Statement& operator*() const { return *statement_; }
  Statement* operator->() const { return statement_; }

 private:
  friend class StatementCache;
  struct Entry;
  CachedStatement(StatementCache* cache, Entry* entry, Statement* statement)
      : cache_(cache), entry_(entry), statement_(statement) {}
  explicit CachedStatement(Statement own);

  StatementCache* cache_ = nullptr;  // null for a statement of its own, or once moved from
  Entry* entry_ = nullptr;           // the cache's entry; null for a statement of its own
  Statement own_;                    // invariant (2): a second lease's own statement
  Statement* statement_ = nullptr;   // entry's statement or &own_; null once moved from
};

struct CachedStatement::Entry {
  std::string sql;
  Statement statement;
  bool leased = false;
  bool stale = false;  // cleared while leased: finalized when the lease ends (invariant 4)
};

class StatementCache {
 public:
  static constexpr size_t kDefaultCapacity = 64;

  struct Stats {
    uint64_t hits = 0;       // leases served by a statement already prepared
    uint64_t prepares = 0;   // statements prepared, one-offs of invariant (2) included
    uint64_t evictions = 0;  // idle statements finalized to make room (invariant 1)
    size_t size = 0;         // statements held now, leased ones included
  };

  explicit StatementCache(size_t capacity = kDefaultCapacity);
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;
  ~StatementCache();  // finalizes every statement. Requires: no lease alive

  // A lease of the statement for `sql`, prepared on `conn` on a miss. Requires: `conn`
  // is the connection that owns this cache. Failure: as Connection::prepare.
  [[nodiscard]] Result<CachedStatement> acquire(const Connection& conn, std::string_view sql);

  // Invariant (4).
  void clear();

  Stats stats() const;

 private:
  friend class CachedStatement;
  using Entry = CachedStatement::Entry;
  using Order = std::list<Entry>;  // front: most recently leased

  void give_back(Entry* entry);
  // Finalizes the least recently used idle statement. False when every one is leased.
  bool evict_one();

  const size_t capacity_;
  Order order_;
  // Keys view the text inside their own entry: list nodes never move.
  std::unordered_map<std::string_view, Order::iterator> index_;
  size_t leased_ = 0;  // entries out on a lease
  Stats stats_;
};

}  // namespace korvane::sql
