// Connection setup: opening, registration and the ledger's pragmas.
#include "sql/connection_setup.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "sql/json_member.h"
#include "sql/turn_stamp.h"
#include "sql/vector/vector_sql.h"

namespace korvane::sql {
namespace {

using LockClock = std::chrono::steady_clock;

// Invariant (1) of connection_setup.h: the sleep before the next ask of one lock event,
// after `count` asks and `waited` since the first; zero once the busy timeout has passed.
std::chrono::microseconds next_lock_wait(int count, LockClock::duration waited) {
  static constexpr int kFirstWaits[] = {1, 1, 2, 2};
  constexpr auto kTimeout = std::chrono::milliseconds(kBusyTimeoutMillis);
  if (waited >= kTimeout) return {};
  const auto poll = std::chrono::milliseconds(
      count >= 0 && count < std::ssize(kFirstWaits) ? kFirstWaits[count] : kLockPollMillis);
  return std::min<std::chrono::microseconds>(
      poll, std::chrono::floor<std::chrono::microseconds>(kTimeout - waited));
}

// The lock event this thread waits in: the connection and the moment of its first ask.
// The engine calls the handler with the number of its earlier calls for the same
// locking event, so 0 starts an event; the calls of one event come from the loop of one
// engine call on the calling thread, and a thread is in one such loop at a time, so one
// record per thread is the event's. Kept here rather than with the connection because
// NoLockWaits puts the handler back knowing only the engine's handle.
struct LockEvent {
  const void* db = nullptr;
  LockClock::time_point first_ask;
};
thread_local LockEvent lock_event;

int wait_for_lock(void* db, int count) {
  const LockClock::time_point now = LockClock::now();
  if (count == 0 || lock_event.db != db) lock_event = {db, now};
  const std::chrono::microseconds wait = next_lock_wait(count, now - lock_event.first_ask);
  if (wait <= std::chrono::microseconds::zero()) return 0;
  std::this_thread::sleep_for(wait);
  return 1;
}

}  // namespace

std::chrono::microseconds TEST_lock_wait(int count, std::chrono::nanoseconds waited) {
  return next_lock_wait(count, std::chrono::duration_cast<LockClock::duration>(waited));
}

Status wait_for_locks(const Connection& conn) {
  if (const int rc = sqlite3_busy_handler(conn.db_, wait_for_lock, conn.db_); rc != SQLITE_OK) {
    return fail(engine_failure(conn.db_, rc));
  }
  return {};
}

NoLockWaits::NoLockWaits(sqlite3* db) : db_(db) {
  sqlite3_busy_handler(db_, nullptr, nullptr);
}

NoLockWaits::~NoLockWaits() {
  sqlite3_busy_handler(db_, wait_for_lock, db_);
}

Result<Connection> open_connection(const std::string& path, Connection::Access access,
                                   std::shared_ptr<VectorCache> vectors,
                                   Connection::FileLayer layer) {
  auto conn = Connection::open(path, access, layer);
  if (!conn) return conn;
  if (auto registered = register_vector_sql(conn->db_, std::move(vectors)); !registered) {
    return fail(std::move(registered.error()));
  }
  if (auto registered = register_json_member(conn->db_); !registered) {
    return fail(std::move(registered.error()));
  }
  auto stamps = std::make_unique<TurnStamps>();
  if (auto registered = stamps->install(conn->db_); !registered) {
    return fail(std::move(registered.error()));
  }
  conn->turn_stamps_ = std::move(stamps);
  return conn;
}

Status configure_connection(const Connection& conn, std::optional<int32_t> cache_size) {
  if (auto done = wait_for_locks(conn); !done) return done;
  if (cache_size) {
    return conn.execute("PRAGMA cache_size = " + std::to_string(*cache_size));
  }
  return {};
}

Status configure_ledger_connection(const Connection& conn, std::optional<int32_t> cache_size) {
  // The busy handler comes first: switching to WAL needs a lock, and without a busy
  // handler a connection opened while another one is still closing (a handle
  // released a moment earlier) fails at once with "database is locked".
  if (auto done = wait_for_locks(conn); !done) return done;
  static constexpr const char* kPragmas[] = {
      "PRAGMA journal_mode = WAL",       "PRAGMA synchronous = NORMAL", "PRAGMA foreign_keys = ON",
      "PRAGMA recursive_triggers = OFF", "PRAGMA analysis_limit = 400",
  };
  for (const char* pragma : kPragmas) {
    if (auto done = conn.execute(pragma); !done) return done;
  }
  return configure_connection(conn, cache_size);
}

Result<Connection> open_ledger_reader(const std::string& path, std::optional<int32_t> cache_size,
                                      std::shared_ptr<VectorCache> vectors, ReaderMap map) {
  const auto layer = map == ReaderMap::kWholeFile ? Connection::FileLayer::kSharedMap
                                                  : Connection::FileLayer::kEngine;
  auto conn =
      open_connection(path, Connection::Access::kReadWriteCreate, std::move(vectors), layer);
  if (!conn) return conn;
  if (auto done = configure_ledger_connection(*conn, cache_size); !done) {
    return fail(std::move(done.error()));
  }
  const int64_t map_bytes = map == ReaderMap::kWholeFile ? kWholeFileMapBytes : 0;
  if (auto done = conn->execute("PRAGMA mmap_size = " + std::to_string(map_bytes)); !done) {
    return fail(std::move(done.error()));
  }
  if (auto done = conn->execute("PRAGMA query_only = ON"); !done) {
    return fail(std::move(done.error()));
  }
  return conn;
}

}  // namespace korvane::sql
