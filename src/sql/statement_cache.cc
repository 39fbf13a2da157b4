// StatementCache: lookup by text, least-recently-used eviction, and the lease's return.
#include "sql/statement_cache.h"

#include <cassert>
#include <utility>

#include "sql/connection.h"

namespace korvane::sql {

CachedStatement::CachedStatement(Statement own) : own_(std::move(own)), statement_(&own_) {}

CachedStatement::CachedStatement(CachedStatement&& other) noexcept
    : cache_(std::exchange(other.cache_, nullptr)),
      entry_(std::exchange(other.entry_, nullptr)),
      own_(std::move(other.own_)) {
  // A statement of its own moved with the lease: point at its new home.
  if (Statement* moved = std::exchange(other.statement_, nullptr)) {
    statement_ = entry_ ? moved : &own_;
  }
}

CachedStatement::~CachedStatement() {
  if (statement_ == nullptr) return;  // moved from
  statement_->reset();                // invariant (3)
  if (cache_ != nullptr) cache_->give_back(entry_);
  // A statement of its own is finalized with `own_`.
}

StatementCache::StatementCache(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

StatementCache::~StatementCache() {
  assert(leased_ == 0 && "a CachedStatement outlived its connection");
}

Result<CachedStatement> StatementCache::acquire(const Connection& conn, std::string_view sql) {
  if (auto found = index_.find(sql); found != index_.end()) {
    Entry& entry = *found->second;
    if (!entry.leased) {
      order_.splice(order_.begin(), order_, found->second);
      entry.leased = true;
      ++leased_;
      ++stats_.hits;
      return CachedStatement(this, &entry, &entry.statement);
    }
    // Invariant (2): out on another lease.
    auto own = conn.prepare(sql);
    if (!own) return fail(std::move(own.error()));
    ++stats_.prepares;
    return CachedStatement(std::move(*own));
  }

  auto prepared = conn.prepare(sql);
  if (!prepared) return fail(std::move(prepared.error()));
  ++stats_.prepares;
  if (order_.size() >= capacity_ && !evict_one()) {
    return CachedStatement(std::move(*prepared));  // every one is leased: keep none
  }
  order_.push_front(Entry{std::string(sql), std::move(*prepared), true, false});
  Entry& entry = order_.front();
  index_.emplace(entry.sql, order_.begin());
  ++leased_;
  return CachedStatement(this, &entry, &entry.statement);
}

bool StatementCache::evict_one() {
  for (auto it = order_.end(); it != order_.begin();) {
    --it;
    if (it->leased) continue;
    index_.erase(it->sql);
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
  for (auto it = order_.begin(); it != order_.end(); ++it) {
    if (&*it == entry) {
      order_.erase(it);  // invariant (4)
      return;
    }
  }
}

void StatementCache::clear() {
  index_.clear();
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
  stats.size = order_.size();
  return stats;
}

}  // namespace korvane::sql
