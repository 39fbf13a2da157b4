// reads_per_second: the throughput of a read from several threads at once. Every
// thread draws its own 1024 keys up front (its generator seeded by its number, so runs
// repeat), waits for the common start, then calls `read` on its keys in turn until the
// time is up; a failed read ends the benchmark (must.h).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/must.h"

namespace korvane::bench {

// Reads per second over `run_for` with `threads` threads, each calling `read(key)` on
// keys made by `make_key(rng)`.
template <class MakeKey, class Read>
double reads_per_second(int threads, std::chrono::milliseconds run_for, MakeKey make_key,
                        Read read) {
  std::atomic<bool> go{false};
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> total{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      std::mt19937_64 rng(t + 1);
      std::vector<std::string> keys;
      for (int i = 0; i < 1024; ++i)
        keys.push_back(make_key(rng));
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
  std::this_thread::sleep_for(run_for);
  stop = true;
  for (auto& worker : workers)
    worker.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return static_cast<double>(total.load()) / seconds;
}

}  // namespace korvane::bench
