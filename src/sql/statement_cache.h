// StatementCache: the prepared statements of one connection, keyed by their SQL text,
// and CachedStatement, the lease through which a caller uses one of them.
//
// Every connection owns one cache (Connection::cached). A statement is prepared on its
// text's first use and reused until it is evicted or the cache is cleared. A statement
// whose text costs more to build than to run is found by a short key of its caller's
// instead (Connection::cached_built), and its text built on a miss only. The cache also
// remembers answers read from the schema, each with the schema version it was read at.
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
//      finalized when that lease ends instead of returning. It forgets the schema
//      answers too.
//  (5) Keys and texts are looked up apart: a key never finds a statement leased by
//      its text, nor a text one leased by a key. A key names one text for the
//      connection's life.
//  (6) A schema answer is handed back only for the schema version it was read at: any
//      change of the schema (an index dropped or laid, by any connection) moves the
//      version on and the answer is read again.
// Threading: confined, with its Connection, to the thread that uses the connection.
// A lease must not outlive the cache, and so its Connection (asserted in debug builds).
// Failure: a miss fails as Connection::prepare does; a hit cannot fail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "error.h"
#include "sql/statement.h"
#include "util/function_ref.h"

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
  std::string sql;  // the text, or the caller's key for a built statement (invariant 5)
  Statement statement;
  bool leased = false;
  bool stale = false;  // cleared while leased: finalized when the lease ends (invariant 4)
  bool built = false;  // found by key (index_ of StatementCache::built_)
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

  // A lease of the statement for the text `build` gives, found by `key` (invariant 5):
  // `build` runs on a miss, and for a second lease of a key out on a lease. Requires:
  // as acquire, and `key` names one text for this cache's life. Failure: as acquire.
  [[nodiscard]] Result<CachedStatement> acquire_built(const Connection& conn, std::string_view key,
                                                      FunctionRef<std::string()> build);

  // The answer remembered for `name` at `schema_version`; none when none was, or it was
  // read at another version (invariant 6).
  std::optional<int64_t> schema_answer(std::string_view name, int64_t schema_version) const;
  void remember_schema_answer(std::string_view name, int64_t schema_version, int64_t answer);

  // Invariant (4).
  void clear();

  Stats stats() const;

 private:
  friend class CachedStatement;
  using Entry = CachedStatement::Entry;
  using Order = std::list<Entry>;  // front: most recently leased

  using Index = std::unordered_map<std::string_view, std::list<Entry>::iterator>;

  // The lease of `key`'s entry in `index`, or of a statement prepared from `text()`.
  Result<CachedStatement> lease(const Connection& conn, Index& index, std::string_view key,
                                FunctionRef<std::string()> text, bool built);
  void give_back(Entry* entry);
  // Finalizes the least recently used idle statement. False when every one is leased.
  bool evict_one();

  const size_t capacity_;
  Order order_;
  // Keys view the text (or key) inside their own entry: list nodes never move.
  Index index_;  // by text
  Index built_;  // by key (invariant 5)
  struct SchemaAnswer {
    int64_t schema_version = 0;
    int64_t answer = 0;
  };
  std::unordered_map<std::string, SchemaAnswer> schema_answers_;  // invariant (6)
  size_t leased_ = 0;                                             // entries out on a lease
  Stats stats_;
};

}  // namespace korvane::sql
