// kv_get in the core, without Python: Database::kv_get with 1, 2, 4 and 8 threads, and
// beside it the same lookup on a pooled reader inside an explicit read transaction
// (BEGIN, the lookup, COMMIT) and without one (the lookup alone, in autocommit), so the
// share of the transaction's two statements in a one-statement read is visible. The
// Python figures (bench/python_kv_bench.py) sit on top of these.
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>

#include "database.h"
#include "kv/kv_sql.h"
#include "sql/connection.h"
#include "sql/transaction.h"
#include "store/reader_pool.h"
#include "support/must.h"
#include "support/reader_threads.h"
#include "support/scratch_dir.h"

namespace {

namespace sql = korvane::sql;
using korvane::bench::must;
using korvane::detail::ReaderPool;

constexpr auto kRunFor = std::chrono::milliseconds(1500);
constexpr int kKeys = 8192;

std::string key_of(uint64_t i) {
  return "bench:key:" + std::to_string(i % kKeys);
}

// Reads per second over kRunFor with `threads` threads, each on keys drawn at random.
template <class Read>
double run(int threads, Read read) {
  return korvane::bench::reads_per_second(
      threads, kRunFor, [](std::mt19937_64& rng) { return key_of(rng()); }, read);
}

}  // namespace

int main() {
  const korvane::bench::ScratchDir scratch("kv");
  const std::string path = scratch.path("kv.db").string();
  korvane::Tuning tuning;
  tuning.snapshot_cadence.mode = korvane::SnapshotCadence::Mode::kOff;
  auto db = must(korvane::Database::open_tuned(path, tuning));
  for (int i = 0; i < kKeys; ++i)
    must(db->kv_put(key_of(i), "value-" + key_of(i)));

  ReaderPool pool(path, std::nullopt, ReaderPool::default_capacity());
  auto in_transaction = [&](const std::string& key) {
    return pool.read([&](const sql::Connection& conn) { return korvane::kv_get_value(conn, key); });
  };
  auto autocommit = [&](const std::string& key) -> korvane::Result<std::optional<std::string>> {
    auto lease = pool.checkout();
    if (!lease) return std::unexpected(std::move(lease.error()));
    return korvane::kv_get_value(lease->conn(), key);
  };
  auto handle = [&](const std::string& key) { return db->kv_get(key); };

  std::printf("kv_get point reads in the core (%d keys), %u hardware threads\n", kKeys,
              std::thread::hardware_concurrency());
  std::printf(
      "threads   Database::kv_get   scaling   pooled, BEGIN..COMMIT   pooled, autocommit\n");
  double single = 0;
  for (int threads : {1, 2, 4, 8}) {
    const double rate = run(threads, handle);
    const double tx = run(threads, in_transaction);
    const double bare = run(threads, autocommit);
    if (threads == 1) single = rate;
    std::printf("%7d   %16.0f   %6.2fx   %21.0f   %18.0f\n", threads, rate, rate / single, tx,
                bare);
  }
  must(korvane::Database::close(std::move(db)));
  return 0;
}
