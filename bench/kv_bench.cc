// kv_get in the core, without Python: Database::kv_get with 1, 2, 4 and 8 threads, and
// beside it the same lookup on a pooled reader inside an explicit read transaction
// (BEGIN, the lookup, COMMIT) and without one (the lookup alone, in autocommit), so the
// share of the transaction's two statements in a one-statement read is visible. The
// Python figures (bench/python_kv_bench.py) sit on top of these.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "database.h"
#include "kv/kv_sql.h"
#include "sql/connection.h"
#include "sql/transaction.h"
#include "store/reader_pool.h"
#include "support/must.h"

namespace {

namespace sql = korvane::sql;
using korvane::bench::must;
using korvane::detail::ReaderPool;

constexpr auto kRunFor = std::chrono::milliseconds(1500);
constexpr int kKeys = 8192;

std::string key_of(uint64_t i) {
  return "bench:key:" + std::to_string(i % kKeys);
}

// Reads per second over kRunFor with `threads` threads, each calling `read(key)`.
template <class Read>
double run(int threads, Read read) {
  std::atomic<bool> go{false};
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> total{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      std::mt19937_64 rng(t + 1);
      std::vector<std::string> keys;
      for (int i = 0; i < 1024; ++i)
        keys.push_back(key_of(rng()));
      uint64_t done = 0;
      while (!go.load())
        std::this_thread::yield();
      while (!stop.load(std::memory_order_relaxed)) {
        must(read(keys[done % keys.size()]));
        ++done;
      }
      total += done;
    });
  }
  const auto start = std::chrono::steady_clock::now();
  go = true;
  std::this_thread::sleep_for(kRunFor);
  stop = true;
  for (auto& worker : workers)
    worker.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return static_cast<double>(total.load()) / seconds;
}

}  // namespace

int main() {
  const auto dir =
      std::filesystem::temp_directory_path() / ("korvane-kv-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "kv.db").string();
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
  std::filesystem::remove_all(dir);
  return 0;
}
