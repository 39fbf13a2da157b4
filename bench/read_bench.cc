// Point reads through the reader pool with 1, 2, 4 and 8 threads: each read checks a
// connection out, opens a read transaction, runs a lookup of one concept by id from
// the connection's statement cache and returns the connection, as every read of the
// handle does. For contrast, the same pooled reads preparing their lookup each time
// (what the cache replaces), and the cached reads on one connection shared behind a
// mutex (what the pool replaces).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "sql/connection.h"
#include "sql/connection_setup.h"
#include "sql/statement.h"
#include "sql/statement_cache.h"
#include "sql/transaction.h"
#include "store/reader_pool.h"
#include "support/ledger_gen.h"
#include "support/must.h"
#include "support/reader_threads.h"
#include "support/scratch_dir.h"

namespace {

namespace sql = korvane::sql;
using korvane::detail::ReaderPool;

constexpr auto kRunFor = std::chrono::milliseconds(1500);
constexpr std::string_view kPointRead = "SELECT title, content FROM concepts WHERE id = ?1";

using korvane::bench::must;

// One lookup on `stmt`; the title's length, so the row is really read.
korvane::Result<size_t> lookup(sql::Statement& stmt, const std::string& id) {
  if (auto bound = stmt.bind_text(1, id); !bound) return std::unexpected(std::move(bound.error()));
  auto row = stmt.step();
  if (!row) return std::unexpected(std::move(row.error()));
  return *row ? stmt.column_text(0).size() : 0;
}

// The lookup with the connection's cached statement, as the handle's reads run it.
korvane::Result<size_t> point_read(const sql::Connection& conn, const std::string& id) {
  auto stmt = conn.cached(kPointRead);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  return lookup(**stmt, id);
}

// The lookup prepared for this read alone.
korvane::Result<size_t> point_read_prepared(const sql::Connection& conn, const std::string& id) {
  auto stmt = conn.prepare(kPointRead);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  return lookup(*stmt, id);
}

// Reads per second over kRunFor with `threads` threads, each on ids of `concepts`
// concepts drawn at random.
template <class Read>
double run(int threads, size_t concepts, Read read) {
  return korvane::bench::reads_per_second(
      threads, kRunFor,
      [concepts](std::mt19937_64& rng) { return "c" + std::to_string(rng() % concepts); }, read);
}

// One whole run in this process; `label` names the engine's memory accounting.
void run_all(const char* label) {
  const korvane::bench::ScratchDir scratch("read");
  const std::string path = scratch.path("kb.db").string();
  korvane::bench::LedgerSpec spec;
  spec.links = 10'000;
  spec.closes = 5'000;
  must(korvane::bench::write_ledger_file(path, spec));

  ReaderPool pool(path, std::nullopt, ReaderPool::default_capacity());
  auto pooled = [&](const std::string& id) {
    return pool.read([&](const sql::Connection& conn) { return point_read(conn, id); });
  };
  auto pooled_prepared = [&](const std::string& id) {
    return pool.read([&](const sql::Connection& conn) { return point_read_prepared(conn, id); });
  };
  auto shared_conn = must(korvane::sql::open_ledger_reader(path, std::nullopt));
  std::mutex shared_mutex;
  auto shared = [&](const std::string& id) -> korvane::Result<size_t> {
    std::lock_guard lock(shared_mutex);
    auto tx = sql::Transaction::begin(shared_conn, sql::Transaction::Behavior::kDeferred);
    if (!tx) return std::unexpected(std::move(tx.error()));
    auto got = point_read(shared_conn, id);
    if (got) {
      if (auto ended = tx->commit(); !ended) return std::unexpected(std::move(ended.error()));
    }
    return got;
  };

  std::printf(
      "point reads of one concept by id (%zu concepts), pool capacity %zu, %u hardware "
      "threads, %s\n",
      spec.concepts, pool.capacity(), std::thread::hardware_concurrency(), label);
  std::printf(
      "threads   pooled reads/s   scaling   prepared per read reads/s   cache worth   one "
      "shared connection reads/s\n");
  double single = 0;
  for (int threads : {1, 2, 4, 8}) {
    const double rate = run(threads, spec.concepts, pooled);
    const double prepared = run(threads, spec.concepts, pooled_prepared);
    const double contended = run(threads, spec.concepts, shared);
    if (threads == 1) single = rate;
    std::printf("%7d   %14.0f   %6.2fx   %25.0f   %10.2fx   %14.0f\n", threads, rate, rate / single,
                prepared, rate / prepared, contended);
  }
}

}  // namespace

int main() {
  // The library switches the engine's per-allocation statistics off before its first
  // open (sql/connection.cc); with them on, these readers serialised on one mutex.
  run_all("engine memory statistics off, as the library opens connections");
  return 0;
}
