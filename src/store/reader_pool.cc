// ReaderPool: checkout, on-demand opening up to the cap, and the return of leases.
#include "store/reader_pool.h"

#include <algorithm>
#include <thread>

#include "sql/connection_setup.h"

namespace korvane::detail {

size_t ReaderPool::default_capacity() {
  return std::max<size_t>(4, std::thread::hardware_concurrency());
}

ReaderPool::ReaderPool(std::string path, std::optional<int32_t> cache_size, size_t capacity,
                       std::shared_ptr<sql::VectorCache> vectors, sql::ReaderMap map)
    : path_(std::move(path)),
      cache_size_(cache_size),
      capacity_(std::max<size_t>(1, capacity)),
      vectors_(std::move(vectors)),
      map_(map) {}

ReaderPool::Lease::~Lease() {
  if (pool_ != nullptr) pool_->give_back(std::move(conn_));
}

Result<ReaderPool::Lease> ReaderPool::checkout() {
  {
    std::unique_lock lock(mutex_);
    returned_.wait(lock, [&] { return !idle_.empty() || open_ < capacity_; });
    if (!idle_.empty()) {
      sql::Connection conn = std::move(idle_.back());
      idle_.pop_back();
      return Lease(this, std::move(conn));
    }
    ++open_;  // reserves the slot while the connection opens outside the lock
  }
  auto conn = sql::open_ledger_reader(path_, cache_size_, vectors_, map_);
  if (!conn) {
    {
      std::lock_guard lock(mutex_);
      --open_;
    }
    returned_.notify_one();
    return fail(std::move(conn.error()));
  }
  return Lease(this, std::move(*conn));
}

void ReaderPool::give_back(sql::Connection conn) {
  // Invariant (3): a connection still inside a transaction would hand its stale
  // snapshot to the next read.
  const bool reusable = conn.is_open() && !conn.in_transaction();
  {
    std::lock_guard lock(mutex_);
    if (reusable) {
      idle_.push_back(std::move(conn));
    } else {
      --open_;
    }
  }
  returned_.notify_one();
  // An unusable connection closes here, outside the lock.
}

size_t ReaderPool::size() const {
  std::lock_guard lock(mutex_);
  return open_;
}

}  // namespace korvane::detail
