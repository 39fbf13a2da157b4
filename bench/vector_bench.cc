// vector_top_k in the core, without Python: k = 10 over 100,000 vectors of 384 and of
// 768 float32 values, one thread. The figures are vectors scanned per second and the
// bytes of vector data that implies, beside two baselines measured in the same run on
// the same vectors:
//  - memory: the cosine kernel and a top-10 pick over the vectors laid out contiguously
//    in memory, the most any scan of this data can do on one core;
//  - engine: the engine's own scan of the table (step, read the rowid and the blob,
//    no arithmetic), the most any scan through a statement can do.
// vector_top_k runs on a connection opened as the store opens its readers (WAL, the
// engine's default page cache of 2 MiB, which the table overflows), then with a page
// cache that holds the table, then with the file mapped into memory: all three read the
// rows through the engine (no vector cache). Last it runs on a reader opened with a
// vector cache, as the store's readers are, scanning the cached snapshot (the first
// call builds it; the figure is the median of the calls after it), with the cost of
// that build beside it. That scan alone is not on one thread: it runs in up to four
// slices at once and reads the snapshot's one-byte sketch before scoring the few rows
// it cannot rule out, so its bytes per second are those of the float32 vectors it
// answers for, not of what it reads.
// Run: build with -DCMAKE_BUILD_TYPE=Release -DKORVANE_BUILD_BENCH=ON, then
// build-rel/bench/vector_bench.
// NumPy's figures on the same shape are bench/python_vector_bench.py's.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "sql/connection.h"
#include "sql/connection_setup.h"
#include "sql/cosine_kernel.h"
#include "sql/statement.h"
#include "sql/vector_cache.h"
#include "sql/vector_versions.h"
#include "support/must.h"

namespace {

namespace sql = korvane::sql;
using korvane::bench::must;

constexpr int kRows = 100'000;
constexpr int64_t kTopK = 10;
constexpr int kRounds = 7;
constexpr const char* kIndex = "idx_embeddings_bench_vec";

// Median seconds of kRounds calls of `run`, after one call that warms the caches.
double median_seconds(const std::function<void()>& run) {
  run();
  std::vector<double> times;
  for (int i = 0; i < kRounds; ++i) {
    const auto start = std::chrono::steady_clock::now();
    run();
    times.push_back(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

struct Corpus {
  int dim = 0;
  int rows = kRows;
  std::vector<float> matrix;  // rows x dim, row i is rowid i + 1
  std::vector<float> query;
};

Corpus make_corpus(int dim, int rows = kRows) {
  Corpus corpus{.dim = dim, .rows = rows};
  std::mt19937 rng(static_cast<uint32_t>(dim));
  std::normal_distribution<float> normal;
  corpus.matrix.resize(static_cast<size_t>(rows) * dim);
  for (float& x : corpus.matrix)
    x = normal(rng);
  corpus.query.resize(dim);
  for (float& x : corpus.query)
    x = normal(rng);
  return corpus;
}

std::span<const std::byte> bytes_of(const float* data, int count) {
  return {reinterpret_cast<const std::byte*>(data), static_cast<size_t>(count) * sizeof(float)};
}

// Lays the table as the store lays an embedding table, fills it and checkpoints, so
// the rows sit in the main file as in a settled store.
void build_file(const std::string& path, const Corpus& corpus) {
  sql::Connection conn =
      must(sql::open_connection(path, sql::Connection::Access::kReadWriteCreate));
  must(sql::configure_ledger_connection(conn, std::nullopt));
  must(conn.execute(
      "CREATE TABLE embeddings_bench (concept_id TEXT PRIMARY KEY, embedding F32_BLOB(" +
      std::to_string(corpus.dim) + ") NOT NULL)"));
  must(conn.execute(std::string("CREATE INDEX ") + kIndex +
                    " ON embeddings_bench (libsql_vector_idx(embedding))"));
  // The version counter a registration lays, so that a cached reader may keep a snapshot.
  must(conn.execute_script(sql::vector_version_script("embeddings_bench")));
  must(conn.execute("BEGIN"));
  auto insert =
      must(conn.prepare("INSERT INTO embeddings_bench (rowid, concept_id, embedding) "
                        "VALUES (?1, 'concept-' || ?1, ?2)"));
  for (int i = 0; i < corpus.rows; ++i) {
    const auto row = bytes_of(&corpus.matrix[static_cast<size_t>(i) * corpus.dim], corpus.dim);
    must(insert.bind_int64(1, i + 1));
    must(insert.bind_blob_borrowed(2, {reinterpret_cast<const uint8_t*>(row.data()), row.size()}));
    must(insert.run());
    insert.reset();
  }
  must(conn.execute("COMMIT"));
  must(conn.execute("PRAGMA wal_checkpoint(TRUNCATE)"));
}

// The memory baseline: the kernel and a top-k pick over the contiguous matrix.
int64_t scan_memory(const Corpus& corpus) {
  const auto query = bytes_of(corpus.query.data(), corpus.dim);
  const float query_norm = sql::dot_and_norm(query, query).dot;
  std::vector<std::pair<double, int64_t>> best;
  for (int i = 0; i < kRows; ++i) {
    const auto row = bytes_of(&corpus.matrix[static_cast<size_t>(i) * corpus.dim], corpus.dim);
    const sql::DotAndNorm sums = sql::dot_and_norm(query, row);
    const std::pair<double, int64_t> hit{sql::cosine_distance(sums.dot, query_norm, sums.norm_b),
                                         i + 1};
    if (best.size() < static_cast<size_t>(kTopK)) {
      best.push_back(hit);
      std::push_heap(best.begin(), best.end());
    } else if (hit < best.front()) {
      std::pop_heap(best.begin(), best.end());
      best.back() = hit;
      std::push_heap(best.begin(), best.end());
    }
  }
  std::sort_heap(best.begin(), best.end());
  return best.front().second;
}

// The engine baseline: every row stepped and its blob read, nothing computed.
int64_t scan_engine(const sql::Connection& conn) {
  auto stmt = must(conn.prepare("SELECT rowid, embedding FROM embeddings_bench"));
  int64_t checksum = 0;
  while (must(stmt.step())) {
    checksum += stmt.column_int64(0) + static_cast<int64_t>(stmt.column_blob(1).size());
  }
  return checksum;
}

int64_t top_k(const sql::Connection& conn, const Corpus& corpus) {
  auto stmt = must(conn.prepare("SELECT id FROM vector_top_k(?1, ?2, ?3)"));
  const auto query = bytes_of(corpus.query.data(), corpus.dim);
  must(stmt.bind_text(1, kIndex));
  must(stmt.bind_blob(2, {reinterpret_cast<const uint8_t*>(query.data()), query.size()}));
  must(stmt.bind_int64(3, kTopK));
  int64_t first = 0;
  for (int rows = 0; must(stmt.step()); ++rows) {
    if (rows == 0) first = stmt.column_int64(0);
  }
  return first;
}

void report(const char* name, int dim, double seconds, double baseline_seconds,
            const char* baseline) {
  const double vectors = kRows / seconds;
  const double gigabytes = vectors * dim * sizeof(float) / 1e9;
  std::printf("  %-36s %8.2f ms  %6.2f M vectors/s  %6.2f GB/s", name, seconds * 1e3, vectors / 1e6,
              gigabytes);
  if (baseline_seconds > 0) std::printf("  %5.2fx %s", baseline_seconds / seconds, baseline);
  std::printf("\n");
}

void run_dimension(const std::filesystem::path& dir, int dim) {
  const Corpus corpus = make_corpus(dim);
  const std::string path = (dir / ("vectors-" + std::to_string(dim) + ".db")).string();
  build_file(path, corpus);
  std::printf("d = %d, %d vectors, k = %lld (%.0f MB of vectors)\n", dim, kRows,
              static_cast<long long>(kTopK), kRows * dim * sizeof(float) / 1e6);

  int64_t expected = 0;
  const double memory = median_seconds([&] { expected = scan_memory(corpus); });
  report("memory: kernel + top-k, contiguous", dim, memory, 0, "");

  struct Setting {
    const char* name;
    const char* engine_name;
    std::vector<std::string> pragmas;
  };
  const Setting settings[] = {
      {"vector_top_k, reader as opened", "engine scan, reader as opened", {}},
      {"vector_top_k, page cache holds table",
       "engine scan, page cache holds table",
       {"PRAGMA cache_size = -1000000"}},
      {"vector_top_k, file mapped", "engine scan, file mapped", {"PRAGMA mmap_size = 4000000000"}},
  };
  for (const Setting& setting : settings) {
    sql::Connection conn = must(sql::open_ledger_reader(path, std::nullopt));
    for (const std::string& pragma : setting.pragmas)
      must(conn.execute(pragma));
    const double engine = median_seconds([&] { scan_engine(conn); });
    report(setting.engine_name, dim, engine, memory, "of memory");
    int64_t got = 0;
    const double scan = median_seconds([&] { got = top_k(conn, corpus); });
    report(setting.name, dim, scan, engine, "of the engine scan");
    if (got != expected) {
      std::fprintf(stderr, "nearest row differs: %lld against %lld\n", static_cast<long long>(got),
                   static_cast<long long>(expected));
      std::exit(1);
    }
  }

  // The vector cache: a fresh cache per build measured, then the scans of the snapshot.
  std::vector<double> builds;
  for (int i = 0; i < 3; ++i) {
    sql::Connection conn =
        must(sql::open_ledger_reader(path, std::nullopt, std::make_shared<sql::VectorCache>()));
    const auto start = std::chrono::steady_clock::now();
    top_k(conn, corpus);
    builds.push_back(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(builds.begin(), builds.end());
  auto cache = std::make_shared<sql::VectorCache>();
  sql::Connection conn = must(sql::open_ledger_reader(path, std::nullopt, cache));
  int64_t got = 0;
  const double cached = median_seconds([&] { got = top_k(conn, corpus); });
  report("vector_top_k, vector cache, sketched", dim, cached, memory, "of memory");
  report("  first call: builds the snapshot", dim, builds[1], 0, "");
  if (got != expected || cache->stats().builds != 1) {
    std::fprintf(stderr, "cached scan: nearest %lld against %lld, %llu builds\n",
                 static_cast<long long>(got), static_cast<long long>(expected),
                 static_cast<unsigned long long>(cache->stats().builds));
    std::exit(1);
  }
}

// Searches that follow writes: a reader with a vector cache searches after the writer
// commits, as an application that upserts and then searches does. Each figure is the
// median of kRounds rounds of (write, committed; one timed search), beside the warm
// search with no write between.
void run_writes(const std::filesystem::path& dir, int rows, int dim) {
  const Corpus corpus = make_corpus(dim, rows);
  const std::string path =
      (dir / ("writes-" + std::to_string(rows) + "-" + std::to_string(dim) + ".db")).string();
  build_file(path, corpus);
  std::printf("after writes: d = %d, %d vectors, k = %lld (%.0f MB of vectors)\n", dim, rows,
              static_cast<long long>(kTopK), static_cast<double>(rows) * dim * sizeof(float) / 1e6);
  sql::Connection writer =
      must(sql::open_connection(path, sql::Connection::Access::kReadWriteCreate));
  must(sql::configure_ledger_connection(writer, std::nullopt));
  // The store's own upsert text, and a delete by key.
  auto upsert = must(writer.prepare(
      "INSERT INTO embeddings_bench (concept_id, embedding) VALUES ('concept-' || ?1, ?2) "
      "ON CONFLICT(concept_id) DO UPDATE SET embedding = excluded.embedding"));
  auto erase =
      must(writer.prepare("DELETE FROM embeddings_bench WHERE concept_id = 'concept-' || ?1"));
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> pick(1, rows);
  std::normal_distribution<float> normal;
  std::vector<float> fresh(static_cast<size_t>(dim));
  auto write_rows = [&](int count) {
    must(writer.execute("BEGIN IMMEDIATE"));
    for (int i = 0; i < count; ++i) {
      for (float& x : fresh)
        x = normal(rng);
      must(upsert.bind_int64(1, pick(rng)));
      must(upsert.bind_blob(
          2, {reinterpret_cast<const uint8_t*>(fresh.data()), fresh.size() * sizeof(float)}));
      must(upsert.run());
      upsert.reset();
    }
    must(writer.execute("COMMIT"));
  };
  auto delete_row = [&] {
    must(erase.bind_int64(1, pick(rng)));
    must(erase.run());
    erase.reset();
  };

  auto cache = std::make_shared<sql::VectorCache>();
  sql::Connection reader = must(sql::open_ledger_reader(path, std::nullopt, cache));
  const auto start = std::chrono::steady_clock::now();
  top_k(reader, corpus);
  const double first =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double warm = median_seconds([&] { top_k(reader, corpus); });
  std::printf("  %-34s %9.3f ms\n", "first search (builds the copy)", first * 1e3);
  std::printf("  %-34s %9.3f ms\n", "warm search", warm * 1e3);
  struct Case {
    const char* name;
    std::function<void()> write;
  };
  const Case cases[] = {
      {"after a one-row upsert", [&] { write_rows(1); }},
      {"after a 1,000-row upsert", [&] { write_rows(1000); }},
      {"after a one-row delete", delete_row},
  };
  for (const Case& c : cases) {
    std::vector<double> times;
    for (int i = 0; i < kRounds; ++i) {
      c.write();
      const auto began = std::chrono::steady_clock::now();
      top_k(reader, corpus);
      times.push_back(
          std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
    }
    std::sort(times.begin(), times.end());
    const double median = times[times.size() / 2];
    std::printf("  %-34s %9.3f ms  %7.2fx the warm search\n", c.name, median * 1e3, median / warm);
  }
  const sql::VectorCache::Stats stats = cache->stats();
  std::printf("  copies built from the table %llu, kept %llu (%.0f MB)\n",
              static_cast<unsigned long long>(stats.builds),
              static_cast<unsigned long long>(stats.kept), static_cast<double>(stats.bytes) / 1e6);
}

}  // namespace

int main(int argc, char** argv) {
  const bool writes_only = argc > 1 && std::string_view(argv[1]) == "writes";
  const auto dir = std::filesystem::temp_directory_path() /
                   ("korvane-vector-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  if (!writes_only) {
    for (int dim : {384, 768})
      run_dimension(dir, dim);
  }
  run_writes(dir, 100'000, 384);
  run_writes(dir, 1'000'000, 128);
  std::filesystem::remove_all(dir);
  return 0;
}
