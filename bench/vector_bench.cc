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
// Then searches that follow writes (one write, then a search), and a long run of 20,000
// one-row writes each followed by a search, at 100,000 x 384 and 1,000,000 x 128: the
// search after a write against a warm search, the write against the same write without
// the triggers that record it, and the copy the run leaves against a fresh one.
// Run: build with -DCMAKE_BUILD_TYPE=Release -DKORVANE_BUILD_BENCH=ON, then
// build-rel/bench/vector_bench (`writes`: only what follows writes; `long`: only the
// long run).
// NumPy's figures on the same shape are bench/python_vector_bench.py's.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "sql/connection.h"
#include "sql/connection_setup.h"
#include "sql/statement.h"
#include "sql/vector/cosine_kernel.h"
#include "sql/vector/vector_cache.h"
#include "sql/vector/vector_versions.h"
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

// ---- a long run of small writes ----

// The p-quantile of `times` (sorted here).
double quantile(std::vector<double>& times, double p) {
  std::sort(times.begin(), times.end());
  const size_t at = static_cast<size_t>(std::ceil(p * static_cast<double>(times.size())));
  return times[std::clamp<size_t>(at, 1, times.size()) - 1];
}

double mean_of(const std::vector<double>& times) {
  double sum = 0;
  for (double t : times)
    sum += t;
  return times.empty() ? 0 : sum / static_cast<double>(times.size());
}

// The process's anonymous resident memory: the vector copies, not the pages of the
// file the readers map.
double resident_mb() {
  std::FILE* status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) return 0;
  char line[256];
  long kb = 0;
  while (std::fgets(line, sizeof line, status) != nullptr) {
    if (std::sscanf(line, "RssAnon: %ld kB", &kb) == 1) break;
  }
  std::fclose(status);
  return static_cast<double>(kb) / 1024;
}

// An application's one-row writes: of its keys, 45 % upsert an existing row, 45 % a
// new one, 10 % delete one. The same seed gives the same writes, vectors included, so
// two copies of one file are written alike.
class SmallWrites {
 public:
  SmallWrites(const sql::Connection& conn, int rows, int dim)
      : fresh_(static_cast<size_t>(dim)), next_key_(rows + 1) {
    keys_.reserve(static_cast<size_t>(rows) * 2);
    for (int key = 1; key <= rows; ++key)
      keys_.push_back(key);
    upsert_ = must(conn.prepare(
        "INSERT INTO embeddings_bench (concept_id, embedding) VALUES ('concept-' || ?1, ?2) "
        "ON CONFLICT(concept_id) DO UPDATE SET embedding = excluded.embedding"));
    erase_ = must(conn.prepare("DELETE FROM embeddings_bench WHERE concept_id = 'concept-' || ?1"));
    inserted_ = must(conn.prepare("SELECT last_insert_rowid()"));
  }

  // The rowid whose row the last write replaced or deleted; 0 after a new row.
  int64_t killed() const { return killed_; }

  // One write in a transaction of its own; its seconds.
  double next() {
    const int kind = kind_(rng_);
    const auto start = std::chrono::steady_clock::now();
    if (kind == 0) {
      const size_t at = std::uniform_int_distribution<size_t>(0, keys_.size() - 1)(rng_);
      must(erase_.bind_int64(1, keys_[at]));
      killed_ = rowid_of(keys_[at]);
      keys_[at] = keys_.back();
      keys_.pop_back();
      must(erase_.run());
      erase_.reset();
    } else {
      int64_t key = next_key_;
      killed_ = 0;
      if (kind <= 9) {
        key = keys_[std::uniform_int_distribution<size_t>(0, keys_.size() - 1)(rng_)];
        killed_ = rowid_of(key);
      } else {
        keys_.push_back(next_key_++);
      }
      for (float& x : fresh_)
        x = normal_(rng_);
      must(upsert_.bind_int64(1, key));
      must(upsert_.bind_blob(
          2, {reinterpret_cast<const uint8_t*>(fresh_.data()), fresh_.size() * sizeof(float)}));
      must(upsert_.run());
      upsert_.reset();
      if (killed_ == 0) {
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        must(inserted_.step());
        new_rowids_[key] = inserted_.column_int64(0);
        inserted_.reset();
        return seconds;
      }
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }

 private:
  std::mt19937 rng_{11};
  std::uniform_int_distribution<int> kind_{0, 18};  // 0 delete, 1-9 existing, 10-18 new
  std::normal_distribution<float> normal_;
  std::vector<float> fresh_;
  // The file's own rows have rowid = key; the rows this run added are looked up.
  int64_t rowid_of(int64_t key) const {
    const auto found = new_rowids_.find(key);
    return found == new_rowids_.end() ? key : found->second;
  }

  std::vector<int64_t> keys_;
  int64_t next_key_;
  int64_t killed_ = 0;
  std::unordered_map<int64_t, int64_t> new_rowids_;
  sql::Statement upsert_;
  sql::Statement erase_;
  sql::Statement inserted_;
};

std::vector<std::pair<int64_t, double>> top_k_hits(const sql::Connection& conn,
                                                   const std::vector<float>& query) {
  auto stmt = must(conn.prepare("SELECT id, distance FROM vector_top_k(?1, ?2, ?3)"));
  must(stmt.bind_text(1, kIndex));
  must(stmt.bind_blob(
      2, {reinterpret_cast<const uint8_t*>(query.data()), query.size() * sizeof(float)}));
  must(stmt.bind_int64(3, kTopK));
  std::vector<std::pair<int64_t, double>> hits;
  while (must(stmt.step()))
    hits.emplace_back(stmt.column_int64(0), stmt.column_double(1));
  return hits;
}

// What one step did to the copy, read from the chunks the new snapshot shares with the
// one before: chunks new to it and the rows copied into them, chunks that left it when
// the step's dead row left them more than half dead (compacted, or dropped when all
// dead) or else for a merge of recent writes, and whether none was kept (the copy laid
// out again).
struct CopyWork {
  uint64_t compacted = 0;
  uint64_t merged = 0;
  uint64_t relaid = 0;
  uint64_t rows_copied = 0;
  uint64_t most_rows_copied = 0;  // in one step

  void step(const sql::VectorSnapshot& before, const sql::VectorSnapshot& after,
            size_t rows_written, int64_t killed) {
    std::set<const sql::VectorChunk*> now;
    uint64_t copied = 0;
    std::set<const sql::VectorChunk*> was;
    for (const sql::VectorSegment& segment : before.segments())
      was.insert(segment.chunk.get());
    for (const sql::VectorSegment& segment : after.segments()) {
      now.insert(segment.chunk.get());
      if (!was.contains(segment.chunk.get())) copied += segment.chunk->rows();
    }
    size_t left = 0;
    for (const sql::VectorSegment& segment : before.segments()) {
      if (now.contains(segment.chunk.get())) continue;
      ++left;
      const size_t row = segment.chunk->find(killed);
      const bool hit = row < segment.chunk->rows() && !segment.is_dead(row);
      ((hit && (segment.dead_rows + 1) * 2 > segment.chunk->rows()) ? compacted : merged) += 1;
    }
    if (left == before.segments().size() && left > 1) ++relaid;
    copied -= std::min<uint64_t>(copied, rows_written);
    rows_copied += copied;
    most_rows_copied = std::max(most_rows_copied, copied);
  }
};

// What the copy holds: the cache's own count of a snapshot's bytes, and what its
// blocks take from the allocator (a block over half a huge page is given a whole one).
struct CopyShape {
  size_t live = 0;
  size_t dead = 0;
  size_t chunks = 0;
  double mb = 0;
  double allocated_mb = 0;
};

CopyShape shape_of(const sql::VectorSnapshot& snapshot) {
  constexpr size_t kHugePage = size_t{2} << 20;
  CopyShape shape{.live = snapshot.rows(), .chunks = snapshot.segments().size()};
  shape.mb = static_cast<double>(snapshot.memory_bytes()) / 1e6;
  for (const sql::VectorSegment& segment : snapshot.segments()) {
    shape.dead += segment.dead_rows;
    const size_t matrix = segment.chunk->rows() * snapshot.row_bytes();
    const size_t block = matrix > kHugePage / 2 ? (matrix + kHugePage - 1) / kHugePage * kHugePage
                                                : (matrix + 63) / 64 * 64;
    shape.allocated_mb += static_cast<double>(segment.chunk->memory_bytes() - matrix + block) / 1e6;
  }
  return shape;
}

// An application that writes one row and searches in turn, `steps` times: each write
// (its own transaction) is followed by a top-10 search on a reader with a vector cache,
// then by the same search again with no write between (the warm search, sampled
// alongside so that both see the same load). Then the same writes alone on two copies of
// the starting file, one with the change-recording triggers and one without (what a
// user would have without the feature), in alternating blocks. Last, the copy the run
// left against one built fresh from the same rows.
void run_long(const std::filesystem::path& dir, int rows, int dim, int steps) {
  const Corpus corpus = make_corpus(dim, rows);
  const std::string stem = "long-" + std::to_string(rows) + "-" + std::to_string(dim);
  const std::string path = (dir / (stem + ".db")).string();
  build_file(path, corpus);
  const std::string logged_path = (dir / (stem + "-logged.db")).string();
  const std::string bare_path = (dir / (stem + "-bare.db")).string();
  std::filesystem::copy_file(path, logged_path);
  std::filesystem::copy_file(path, bare_path);
  std::printf(
      "long run: d = %d, %d vectors, %d one-row writes (45 %% upsert existing, 45 %% "
      "new, 10 %% delete), each then a top-%lld search\n",
      dim, rows, steps, static_cast<long long>(kTopK));

  // Queries: a few, in turn, the same one for the search after a write and the warm one.
  std::vector<std::vector<float>> queries(8, std::vector<float>(static_cast<size_t>(dim)));
  {
    std::mt19937 rng(99);
    std::normal_distribution<float> normal;
    for (auto& query : queries)
      for (float& x : query)
        x = normal(rng);
  }

  const double rss_start = resident_mb();
  auto cache = std::make_shared<sql::VectorCache>();
  {
    sql::Connection writer =
        must(sql::open_connection(path, sql::Connection::Access::kReadWriteCreate));
    must(sql::configure_ledger_connection(writer, std::nullopt));
    sql::Connection reader = must(sql::open_ledger_reader(path, std::nullopt, cache));
    top_k_hits(reader, queries[0]);  // builds the copy
    for (int i = 0; i < 50; ++i)
      top_k_hits(reader, queries[static_cast<size_t>(i) % queries.size()]);
    const double rss_built = resident_mb();
    const sql::VectorCache::Stats before = cache->stats();

    SmallWrites writes(writer, rows, dim);
    std::vector<double> write_times, after_write, warm;
    write_times.reserve(static_cast<size_t>(steps));
    after_write.reserve(static_cast<size_t>(steps));
    warm.reserve(static_cast<size_t>(steps));
    CopyWork work;
    auto previous = cache->latest(kIndex);
    const auto began = std::chrono::steady_clock::now();
    for (int i = 0; i < steps; ++i) {
      const auto& query = queries[static_cast<size_t>(i) % queries.size()];
      const sql::VectorCache::Stats stats = cache->stats();
      write_times.push_back(writes.next());
      auto start = std::chrono::steady_clock::now();
      top_k_hits(reader, query);
      after_write.push_back(
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      start = std::chrono::steady_clock::now();
      top_k_hits(reader, query);
      warm.push_back(
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      auto current = cache->latest(kIndex);
      if (cache->stats().builds == stats.builds) {
        // A write of a new or existing row lands one row; a delete none.
        const size_t written = current->rows() >= previous->rows() ? 1 : 0;
        work.step(*previous, *current, written, writes.killed());
      }
      previous = std::move(current);
    }
    const double run_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    const sql::VectorCache::Stats after = cache->stats();
    const double rss_end = resident_mb();

    const double warm_median = quantile(warm, 0.5), warm_p99 = quantile(warm, 0.99);
    const double after_median = quantile(after_write, 0.5);
    const double after_p99 = quantile(after_write, 0.99);
    std::printf("  %.1f s for the run (%.2f ms a step)\n", run_seconds, run_seconds * 1e3 / steps);
    std::printf("  search after a write  median %7.3f ms  p99 %7.3f ms  max %7.3f ms\n",
                after_median * 1e3, after_p99 * 1e3, after_write.back() * 1e3);
    std::printf("  warm search           median %7.3f ms  p99 %7.3f ms  max %7.3f ms\n",
                warm_median * 1e3, warm_p99 * 1e3, warm.back() * 1e3);
    std::printf("  after a write / warm: median %.2fx, p99 %.2fx\n", after_median / warm_median,
                after_p99 / warm_p99);
    const double write_median = quantile(write_times, 0.5);
    std::printf("  one-row write in the run: median %.3f ms, p99 %.3f ms, mean %.3f ms\n",
                write_median * 1e3, quantile(write_times, 0.99) * 1e3, mean_of(write_times) * 1e3);
    std::printf(
        "  copies built from the table %llu (the first included: %llu before the run), "
        "followed from the log %llu\n",
        static_cast<unsigned long long>(after.builds),
        static_cast<unsigned long long>(before.builds),
        static_cast<unsigned long long>(after.follows - before.follows));
    std::printf(
        "  chunks compacted %llu, merged %llu, copy laid out again %llu times; rows "
        "copied %llu (%.1f a write, at most %llu in one)\n",
        static_cast<unsigned long long>(work.compacted),
        static_cast<unsigned long long>(work.merged), static_cast<unsigned long long>(work.relaid),
        static_cast<unsigned long long>(work.rows_copied),
        static_cast<double>(work.rows_copied) / steps,
        static_cast<unsigned long long>(work.most_rows_copied));

    // The copy the run left against one built fresh from the same rows.
    const CopyShape ran = shape_of(*cache->latest(kIndex));
    auto fresh_cache = std::make_shared<sql::VectorCache>();
    sql::Connection fresh = must(sql::open_ledger_reader(path, std::nullopt, fresh_cache));
    const double rss_before_fresh = resident_mb();
    for (const auto& query : queries) {
      if (top_k_hits(fresh, query) != top_k_hits(reader, query)) {
        std::fprintf(stderr, "the followed copy answers otherwise than a fresh one\n");
        std::exit(1);
      }
    }
    const double rss_fresh = resident_mb() - rss_before_fresh;
    const CopyShape built = shape_of(*fresh_cache->latest(kIndex));
    std::printf(
        "  copy after the run: %zu live rows, %zu dead, %zu chunks, %.1f MB (%.1f MB of "
        "blocks); all snapshots held %.1f MB\n",
        ran.live, ran.dead, ran.chunks, ran.mb, ran.allocated_mb,
        static_cast<double>(after.bytes) / 1e6);
    std::printf(
        "  fresh copy of the same rows: %zu chunks, %.1f MB (%.1f MB of blocks): the "
        "run's copy %.2fx, all held %.2fx\n",
        built.chunks, built.mb, built.allocated_mb, ran.mb / built.mb,
        static_cast<double>(after.bytes) / 1e6 / built.mb);
    std::printf(
        "  anonymous resident: +%.0f MB building the first copy, %+.0f MB over the run, +%.0f MB "
        "building the fresh copy\n",
        rss_built - rss_start, rss_end - rss_built, rss_fresh);
  }

  // The same writes on two copies of the starting file, with and without the triggers.
  {
    sql::Connection logged =
        must(sql::open_connection(logged_path, sql::Connection::Access::kReadWriteCreate));
    must(sql::configure_ledger_connection(logged, std::nullopt));
    sql::Connection bare =
        must(sql::open_connection(bare_path, sql::Connection::Access::kReadWriteCreate));
    must(sql::configure_ledger_connection(bare, std::nullopt));
    for (const std::string& name : sql::vector_version_trigger_names("embeddings_bench"))
      must(bare.execute("DROP TRIGGER " + name));
    SmallWrites logged_writes(logged, rows, dim);
    SmallWrites bare_writes(bare, rows, dim);
    std::vector<double> with, without;
    constexpr int kBlock = 500;
    for (int done = 0; done < steps; done += kBlock) {
      const int count = std::min(kBlock, steps - done);
      for (int i = 0; i < count; ++i)
        with.push_back(logged_writes.next());
      for (int i = 0; i < count; ++i)
        without.push_back(bare_writes.next());
    }
    const double with_median = quantile(with, 0.5), without_median = quantile(without, 0.5);
    const double with_p99 = quantile(with, 0.99), without_p99 = quantile(without, 0.99);
    std::printf(
        "  one-row write, writes alone, with the change log: median %.3f ms, p99 %.3f "
        "ms, mean %.3f ms\n",
        with_median * 1e3, with_p99 * 1e3, mean_of(with) * 1e3);
    std::printf(
        "  the same writes without its triggers:            median %.3f ms, p99 %.3f "
        "ms, mean %.3f ms\n",
        without_median * 1e3, without_p99 * 1e3, mean_of(without) * 1e3);
    std::printf("  with / without: median %.2fx, p99 %.2fx, mean %.2fx\n",
                with_median / without_median, with_p99 / without_p99,
                mean_of(with) / mean_of(without));
  }
}

}  // namespace

int main(int argc, char** argv) {
  // "writes": the searches that follow writes only; "long": the long run of small writes only.
  const std::string_view mode = argc > 1 ? argv[1] : "";
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // figures as they come, into a log too
  const auto dir = std::filesystem::temp_directory_path() /
                   ("korvane-vector-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  if (mode.empty()) {
    for (int dim : {384, 768})
      run_dimension(dir, dim);
  }
  if (mode != "long") {
    run_writes(dir, 100'000, 384);
    run_writes(dir, 1'000'000, 128);
  }
  run_long(dir, 100'000, 384, 20'000);
  run_long(dir, 1'000'000, 128, 20'000);
  std::filesystem::remove_all(dir);
  return 0;
}
