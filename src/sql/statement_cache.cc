// StatementCache: lookup by text, least-recently-used eviction, and the lease's return.
#include "sql/statement_cache.h"

#include <cassert>
#include <utility>

#include "sql/connection.h"

namespace korvane::sql {

// Leaves cache_ and entry_ null, so ending this lease touches no cache. statement_ points into
// this very object, which is why a move has to re-aim it.
CachedStatement::CachedStatement(Statement own) : own_(std::move(own)), statement_(&own_) {}

CachedStatement::CachedStatement(CachedStatement&& other) noexcept
    : cache_(std::exchange(other.cache_, nullptr)),
      entry_(std::exchange(other.entry_, nullptr)),
      own_(std::move(other.own_)) {
  // A statement of its own moved with the lease: point at its new home.
  if (Statement* moved = std::exchange(other.statement_, nullptr)) {
    // entry_ tells the two kinds apart: a cached statement stays in its list node, so its address
    // still holds, while one of its own now lives in this object's own_.
    statement_ = entry_ ? moved : &own_;
  }
}

CachedStatement::~CachedStatement() {
  if (statement_ == nullptr) return;  // moved from
  // Must come before give_back, which destroys the statement when its entry is stale.
  statement_->reset();                // invariant (3)
  if (cache_ != nullptr) cache_->give_back(entry_);
  // A statement of its own is finalized with `own_`.
}

StatementCache::StatementCache(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

StatementCache::~StatementCache() {
  assert(leased_ == 0 && "a CachedStatement outlived its connection");
}

Result<CachedStatement> StatementCache::acquire(const Connection& conn, std::string_view sql) {
  return lease(
      conn, index_, sql, [&] { return std::string(sql); }, false);
}

Result<CachedStatement> StatementCache::acquire_built(const Connection& conn, std::string_view key,
                                                      FunctionRef<std::string()> build) {
  return lease(conn, built_, key, build, true);
}

Result<CachedStatement> StatementCache::lease(const Connection& conn, Index& index,
                                              std::string_view key, FunctionRef<std::string()> text,
                                              bool built) {
  if (auto found = index.find(key); found != index.end()) {
    Entry& entry = *found->second;
    if (!entry.leased) {
      // Splicing relinks the node without moving it, so the iterator and the key view held by the
      // index stay valid.
      order_.splice(order_.begin(), order_, found->second);
      entry.leased = true;
      ++leased_;
      ++stats_.hits;
      return CachedStatement(this, &entry, &entry.statement);
    }
    // Invariant (2): out on another lease.
    auto own = conn.prepare(text());
    if (!own) return fail(std::move(own.error()));
    ++stats_.prepares;
    return CachedStatement(std::move(*own));
  }

  auto prepared = conn.prepare(text());
  if (!prepared) return fail(std::move(prepared.error()));
  ++stats_.prepares;
  // Runs after the prepare, so a failed compile evicts nothing. With capacity 2 and both entries
  // leased, a third text gets a statement of its own and the list stays at 2.
  if (order_.size() >= capacity_ && !evict_one()) {
    return CachedStatement(std::move(*prepared));  // every one is leased: keep none
  }
  order_.push_front(Entry{std::string(key), std::move(*prepared), true, false, built});
  Entry& entry = order_.front();
  // The key must view entry.sql, not the caller's `key`, whose characters may be gone after this
  // call.
  index.emplace(entry.sql, order_.begin());
  ++leased_;
  return CachedStatement(this, &entry, &entry.statement);
}

std::optional<int64_t> StatementCache::schema_answer(std::string_view name,
                                                     int64_t schema_version) const {
  const auto found = schema_answers_.find(std::string(name));
  if (found == schema_answers_.end() || found->second.schema_version != schema_version) {
    return std::nullopt;  // invariant (6)
  }
  return found->second.answer;
}

void StatementCache::remember_schema_answer(std::string_view name, int64_t schema_version,
                                            int64_t answer) {
  // Overwrites the answer of an earlier version, so a name holds one answer at most.
  schema_answers_[std::string(name)] = SchemaAnswer{schema_version, answer};
}

bool StatementCache::evict_one() {
  for (auto it = order_.end(); it != order_.begin();) {
    // Walks from the least recently leased end; end() itself cannot be read, hence the step back
    // first.
    --it;
    if (it->leased) continue;
    (it->built ? built_ : index_).erase(it->sql);
    order_.erase(it);  // finalizes (invariant 1)
    ++stats_.evictions;
    return true;
  }
  return false;
}

void StatementCache::give_back(Entry* entry) {
  --leased_;
  entry->leased = false;
  if (!entry->stale) return;
  // The indexes are left alone: clear() already dropped this entry, and the same text may since
  // have been cached anew.
  for (auto it = order_.begin(); it != order_.end(); ++it) {
    if (&*it == entry) {
      order_.erase(it);  // invariant (4)
      return;
    }
  }
}

void StatementCache::clear() {
  // Emptied before the nodes their keys view are erased.
  index_.clear();
  built_.clear();
  schema_answers_.clear();
  for (auto it = order_.begin(); it != order_.end();) {
    if (it->leased) {
      it->stale = true;
      ++it;
    } else {
      it = order_.erase(it);
    }
  }
}

StatementCache::Stats StatementCache::stats() const {
  Stats stats = stats_;
  // Counts stale entries too, until their leases end.
  stats.size = order_.size();
  return stats;
}

}  // namespace korvane::sql
