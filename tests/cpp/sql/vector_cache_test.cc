// vector_top_k on connections that share a vector cache: the same hits, distances and
// refusals as the row scan, bit for bit; every committed change to the rows seen at
// once, whoever made it; nothing built from a write transaction that may roll back; an
// older read snapshot served its own rows; and the row scan whenever the counter
// cannot be trusted.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "sql/connection.h"
#include "sql/connection_setup.h"
#include "sql/statement.h"
#include "sql/vector/vector_cache.h"
#include "sql/vector/vector_versions.h"
#include "support/test_support.h"
#include "support/vector_rows.h"

namespace korvane::sql {
namespace {

using korvane::testing::expect_ok;
using korvane::testing::kVectorTopK;
using korvane::testing::put_vector;
using korvane::testing::TempDir;
using korvane::testing::vector_blob;

constexpr std::string_view kIndex = "idx_embeddings_m_vec";
constexpr int kDim = 37;  // runs the wide loop, the 8-lane loop and the scalar tail

struct Hit {
  int64_t id;
  std::optional<double> distance;  // NULL for NaN
  bool operator==(const Hit&) const = default;
};

// The rows of a top-k call, or the failure's message.
struct Answer {
  std::vector<Hit> hits;
  std::string failure;
  bool operator==(const Answer&) const = default;
};

Answer top_k(const Connection& conn, const std::vector<float>& query, int64_t k) {
  Answer answer;
  auto stmt = expect_ok(conn.prepare(kVectorTopK));
  EXPECT_TRUE(stmt.bind_all(std::vector<Value>{std::string(kIndex), vector_blob(query), k}));
  for (;;) {
    auto row = stmt.step();
    if (!row) {
      answer.failure = row.error().message();
      answer.hits.clear();
      return answer;
    }
    if (!*row) return answer;
    Hit hit{.id = stmt.column_int64(0), .distance = std::nullopt};
    if (stmt.column_type(1) == ColumnType::Float) {
      auto value = expect_ok(stmt.column_value(1));
      hit.distance = std::get<double>(value);
    }
    answer.hits.push_back(hit);
  }
}

std::vector<int64_t> ids(const Answer& answer) {
  std::vector<int64_t> out;
  for (const Hit& hit : answer.hits)
    out.push_back(hit.id);
  return out;
}

std::vector<float> random_vector(std::mt19937& rng, int dim = kDim) {
  std::normal_distribution<float> normal;
  std::vector<float> v(static_cast<size_t>(dim));
  for (float& x : v)
    x = normal(rng);
  return v;
}

void run(const Connection& conn, const std::string& sql) {
  ASSERT_TRUE(conn.execute_script(sql)) << sql;
}

// A file holding embeddings_m with its index and, when `counted`, its version counter
// and triggers as a registration lays them. Rows 1..n hold random vectors.
class VectorCacheTest : public ::testing::Test {
 protected:
  void lay(bool counted, int rows, int dim = kDim) {
    run(writer_, "CREATE TABLE embeddings_m (concept_id TEXT PRIMARY KEY, embedding F32_BLOB(" +
                     std::to_string(dim) + ") NOT NULL)");
    run(writer_,
        "CREATE INDEX idx_embeddings_m_vec ON embeddings_m (libsql_vector_idx(embedding))");
    if (counted) count(writer_, "embeddings_m");
    run(writer_, "BEGIN");
    for (int i = 1; i <= rows; ++i)
      put_vector(writer_, i, random_vector(rng_, dim));
    run(writer_, "COMMIT");
  }

  static void count(const Connection& conn, std::string_view table) {
    run(conn, vector_version_script(table));
  }

  Connection open(std::shared_ptr<VectorCache> cache) {
    return expect_ok(open_ledger_reader(path_, std::nullopt, std::move(cache)));
  }

  TempDir dir_;
  std::string path_ = dir_.file("v.db");
  std::mt19937 rng_{11};
  Connection writer_ = [this] {
    Connection conn = expect_ok(open_connection(path_, Connection::Access::kReadWriteCreate));
    EXPECT_TRUE(configure_ledger_connection(conn, std::nullopt));
    return conn;
  }();
  std::shared_ptr<VectorCache> cache_ = std::make_shared<VectorCache>();
};

TEST_F(VectorCacheTest, SnapshotScanEqualsTheRowScanBitForBit) {
  lay(true, 300);
  // Ties (a copy of row 7 at a higher rowid), a zero vector, a NaN and an infinity.
  auto stmt = expect_ok(writer_.prepare("SELECT embedding FROM embeddings_m WHERE rowid = 7"));
  ASSERT_TRUE(expect_ok(stmt.step()));
  const auto row7 = stmt.column_blob(0);
  std::vector<float> copy(kDim);
  std::memcpy(copy.data(), row7.data(), row7.size());
  stmt.reset();
  put_vector(writer_, 900, copy);
  put_vector(writer_, 901, std::vector<float>(kDim, 0.0f));
  std::vector<float> nan = random_vector(rng_);
  nan[3] = std::numeric_limits<float>::quiet_NaN();
  put_vector(writer_, 902, nan);
  std::vector<float> inf = random_vector(rng_);
  inf[30] = std::numeric_limits<float>::infinity();
  put_vector(writer_, 903, inf);

  Connection rows = open(nullptr);
  Connection cached = open(cache_);
  std::vector<std::vector<float>> queries = {copy, random_vector(rng_), random_vector(rng_),
                                             std::vector<float>(kDim, 0.0f)};
  for (size_t q = 0; q < queries.size(); ++q) {
    for (int64_t k : {1, 2, 10, 304, 400}) {
      const Answer expected = top_k(rows, queries[q], k);
      ASSERT_TRUE(expected.failure.empty()) << expected.failure;
      EXPECT_EQ(top_k(cached, queries[q], k), expected) << "query " << q << ", k " << k;
    }
  }
  EXPECT_EQ(ids(top_k(cached, copy, 2)), (std::vector<int64_t>{7, 900}));
  const VectorCache::Stats stats = cache_->stats();
  EXPECT_EQ(stats.builds, 1u);
  EXPECT_EQ(stats.hits, queries.size() * 5);  // every call but the first, which built
  EXPECT_EQ(stats.bytes, 304u * (kDim * sizeof(float) + sizeof(int64_t)));
}

// A table large enough to be sketched, filled to sit on the sketch's edges: clusters of
// noisy copies whose similarities to the query lie closer together than its radius,
// exact copies (ties broken by rowid), opposites, rows with one dominant value (a coarse
// sketch), rows the sketch cannot describe (zero, NaN, infinity, tiny, huge). Every
// answer equals the row scan's, and the snapshot really carries a sketch.
TEST_F(VectorCacheTest, ASketchedSnapshotAnswersAsTheRowScan) {
  lay(true, 0);
  std::normal_distribution<float> normal;
  std::vector<std::vector<float>> bases;
  for (int b = 0; b < 8; ++b)
    bases.push_back(random_vector(rng_));
  run(writer_, "BEGIN");
  int64_t rowid = 1;
  for (int i = 0; i < 6000; ++i) {
    std::vector<float> v = bases[static_cast<size_t>(i) % bases.size()];
    const int kind = i % 10;
    // Noise from none to half the values' scale spreads a cluster's similarities
    // densely over (0.9, 1]: far closer together than the sketch's radius.
    const float noise = kind < 7 ? std::uniform_real_distribution<float>(0, 0.5f)(rng_) : 0.0f;
    for (float& x : v)
      x += noise * normal(rng_);
    if (kind == 7) v[static_cast<size_t>(i) % kDim] *= 1e3f;
    if (kind == 8) {
      for (float& x : v)
        x = -x;
    }
    put_vector(writer_, rowid, v);
    rowid += 1 + i % 3;  // gaps
  }
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (float fill : {0.0f, nan, std::numeric_limits<float>::infinity(), 1e-17f, 1e17f}) {
    std::vector<float> v = bases[0];
    if (fill == 0.0f || std::isnan(fill)) {
      v.assign(kDim, fill);
    } else if (std::isinf(fill)) {
      v[5] = fill;
    } else {
      v.assign(kDim, fill);
    }
    put_vector(writer_, rowid++, v);
  }
  run(writer_, "COMMIT");

  Connection rows = open(nullptr);
  Connection cached = open(cache_);
  std::vector<float> opposite = bases[1];
  for (float& x : opposite)
    x = -x;
  const std::vector<std::vector<float>> queries = {bases[0], opposite, random_vector(rng_),
                                                   std::vector<float>(kDim, 1e-17f)};
  for (size_t q = 0; q < queries.size(); ++q) {
    for (int64_t k : {1, 7, 40, 300, 1000}) {
      const Answer expected = top_k(rows, queries[q], k);
      ASSERT_TRUE(expected.failure.empty()) << expected.failure;
      EXPECT_EQ(top_k(cached, queries[q], k), expected) << "query " << q << ", k " << k;
    }
  }
  const size_t plain_bytes = 6005u * (kDim * sizeof(float) + sizeof(int64_t));
  EXPECT_GT(cache_->stats().bytes, plain_bytes);  // the sketch's share
}

TEST_F(VectorCacheTest, RefusalsAreTheRowScansOwn) {
  lay(true, 20);
  Connection rows = open(nullptr);
  Connection cached = open(cache_);
  const std::vector<float> short_query(kDim - 1, 1.0f);
  const Answer expected = top_k(rows, short_query, 3);
  EXPECT_NE(expected.failure.find("row 1 of 'embeddings_m' holds a 148-byte blob"),
            std::string::npos)
      << expected.failure;
  EXPECT_EQ(top_k(cached, short_query, 3), expected);

  // A row of another length, a text value: every call fails naming the row, as without
  // the cache.
  const std::vector<float> query = random_vector(rng_);
  for (const char* value : {"x'0000803f'", "'text'"}) {
    run(writer_, std::string("INSERT INTO embeddings_m (rowid, concept_id, embedding) VALUES "
                             "(50, 'bad', ") +
                     value + ")");
    const Answer refused = top_k(rows, query, 3);
    EXPECT_NE(refused.failure.find("row 50 of 'embeddings_m'"), std::string::npos) << value;
    EXPECT_EQ(top_k(cached, query, 3), refused) << value;
    run(writer_, "DELETE FROM embeddings_m WHERE rowid = 50");
  }
  EXPECT_EQ(top_k(cached, query, 3), top_k(rows, query, 3));
}

TEST_F(VectorCacheTest, EveryCommittedChangeIsSeenAtOnce) {
  lay(true, 100);
  Connection cached = open(cache_);
  Connection other = open(cache_);  // another reader of the same handle
  const std::vector<float> query = random_vector(rng_);
  ASSERT_EQ(top_k(cached, query, 5).hits.size(), 5u);

  struct Step {
    const char* name;
    std::string sql;            // run on the writer, committed
    std::vector<int64_t> want;  // the nearest hits after it
    int64_t gone;               // a rowid no hit may name
  };
  const std::string q = "x'" + [&] {
    std::string hex;
    for (uint8_t byte : vector_blob(query)) {
      static constexpr char kDigits[] = "0123456789abcdef";
      hex += kDigits[byte >> 4];
      hex += kDigits[byte & 15];
    }
    return hex;
  }() + "'";
  const std::string insert = "INSERT INTO embeddings_m (rowid, concept_id, embedding) VALUES ";
  const Step steps[] = {
      {"insert", insert + "(500, 'n', " + q + ")", {500}, 0},
      {"update of the rowid", "UPDATE embeddings_m SET rowid = 501 WHERE rowid = 500", {501}, 500},
      {"upsert onto row 7",
       insert + "(502, 'c7', " + q +
           ") ON CONFLICT (concept_id) DO UPDATE SET embedding = excluded.embedding",
       {7, 501},
       502},
      {"delete", "DELETE FROM embeddings_m WHERE rowid = 501", {7}, 501},
      // REPLACE deletes row 7 without its delete trigger; the insert's trigger counts.
      {"replace",
       "INSERT OR REPLACE INTO embeddings_m (rowid, concept_id, embedding) VALUES "
       "(503, 'c7', " +
           q + ")",
       {503},
       7},
  };
  for (const Step& step : steps) {
    run(writer_, step.sql);
    for (const Connection* conn : {&cached, &other}) {
      const Answer answer = top_k(*conn, query, 100);
      ASSERT_TRUE(answer.failure.empty()) << step.name << ": " << answer.failure;
      std::vector<int64_t> got = ids(answer);
      for (int64_t id : got)
        EXPECT_NE(id, step.gone) << step.name;
      got.resize(step.want.size());
      EXPECT_EQ(got, step.want) << step.name;
    }
  }
  // One copy read from the table; every step after it followed the change log.
  EXPECT_EQ(cache_->stats().builds, 1u);
  EXPECT_EQ(cache_->stats().follows, std::size(steps));
}

TEST_F(VectorCacheTest, AWriteTransactionNeverFillsTheCache) {
  lay(true, 50);
  // The cache's own connection writes, reads its uncommitted row, and rolls back.
  Connection mine = expect_ok(open_connection(path_, Connection::Access::kReadWriteCreate, cache_));
  const std::vector<float> mine_vector = random_vector(rng_);
  const std::vector<float> theirs_vector = random_vector(rng_);
  run(mine, "BEGIN IMMEDIATE");
  put_vector(mine, 700, mine_vector);
  EXPECT_EQ(ids(top_k(mine, mine_vector, 1)), (std::vector<int64_t>{700}));
  run(mine, "ROLLBACK");
  EXPECT_EQ(cache_->stats().builds, 0u);

  // Another connection commits the same counter value with other rows.
  put_vector(writer_, 701, theirs_vector);
  EXPECT_EQ(ids(top_k(mine, mine_vector, 60)).size(), 51u);
  for (int64_t id : ids(top_k(mine, mine_vector, 60)))
    EXPECT_NE(id, 700);
  EXPECT_EQ(ids(top_k(mine, theirs_vector, 1)), (std::vector<int64_t>{701}));
}

TEST_F(VectorCacheTest, AnOlderReadSnapshotIsServedItsOwnRows) {
  lay(true, 50);
  Connection early = open(cache_);
  Connection late = open(cache_);
  const std::vector<float> vector = random_vector(rng_);
  run(early, "BEGIN");
  ASSERT_EQ(top_k(early, vector, 60).hits.size(), 50u);  // builds at the first stamp
  put_vector(writer_, 800, vector);
  EXPECT_EQ(ids(top_k(late, vector, 1)), (std::vector<int64_t>{800}));  // the newer one
  const Answer before = top_k(early, vector, 60);
  EXPECT_EQ(before.hits.size(), 50u);
  for (int64_t id : ids(before))
    EXPECT_NE(id, 800);
  run(early, "COMMIT");
  EXPECT_EQ(ids(top_k(early, vector, 1)), (std::vector<int64_t>{800}));
  // The late reader followed the log; the early reader, behind it, was served the
  // snapshot it began with, kept beside the newer one that served its last call.
  EXPECT_EQ(cache_->stats().builds, 1u);
  EXPECT_EQ(cache_->stats().follows, 1u);
  EXPECT_EQ(cache_->stats().kept, 1u);
}

TEST_F(VectorCacheTest, RowsAreReadWhenTheCounterCannotBeTrusted) {
  struct Case {
    const char* name;
    bool counted;
    std::string before;  // run on the writer before the change
  };
  const Case cases[] = {
      {"a table laid by plain SQL", false, ""},
      {"a dropped trigger", true, "DROP TRIGGER trg_embeddings_m_version_insert"},
      {"an altered trigger", true,
       "DROP TRIGGER trg_embeddings_m_version_insert; CREATE TRIGGER "
       "trg_embeddings_m_version_insert AFTER INSERT ON embeddings_m BEGIN SELECT 1; END"},
      {"a table re-made without triggers", true,
       "DROP TABLE embeddings_m; CREATE TABLE embeddings_m (concept_id TEXT PRIMARY KEY, "
       "embedding BLOB); CREATE INDEX idx_embeddings_m_vec ON embeddings_m "
       "(libsql_vector_idx(embedding))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run(writer_, "DROP TABLE IF EXISTS embeddings_m; DROP TABLE IF EXISTS vector_versions");
    lay(c.counted, 30);
    auto cache = std::make_shared<VectorCache>();
    Connection cached = open(cache);
    const std::vector<float> vector = random_vector(rng_);
    ASSERT_TRUE(top_k(cached, vector, 3).failure.empty());
    const uint64_t builds = cache->stats().builds;  // 1 when counted, else 0
    if (!c.before.empty()) run(writer_, c.before);
    // A call after the change, so that a snapshot would be built at the new schema.
    ASSERT_TRUE(top_k(cached, vector, 3).failure.empty());
    put_vector(writer_, 600, vector);
    EXPECT_EQ(ids(top_k(cached, vector, 1)), (std::vector<int64_t>{600}));
    run(writer_, "DELETE FROM embeddings_m WHERE rowid = 600");
    for (int64_t id : ids(top_k(cached, vector, 40)))
      EXPECT_NE(id, 600);
    EXPECT_EQ(cache->stats().builds, builds);  // none since the change
  }
}

TEST_F(VectorCacheTest, SnapshotsGoWithTheirIndexAndWithOlderSchemas) {
  lay(true, 40);
  run(writer_, "CREATE TABLE embeddings_n (concept_id TEXT PRIMARY KEY, embedding BLOB)");
  run(writer_, "CREATE INDEX idx_embeddings_n_vec ON embeddings_n (libsql_vector_idx(embedding))");
  count(writer_, "embeddings_n");
  run(writer_, "INSERT INTO embeddings_n SELECT concept_id, embedding FROM embeddings_m");
  Connection cached = open(cache_);
  const std::vector<float> vector = random_vector(rng_);
  ASSERT_TRUE(top_k(cached, vector, 3).failure.empty());
  auto stmt =
      expect_ok(cached.prepare("SELECT id FROM vector_top_k('idx_embeddings_n_vec', ?1, 3)"));
  ASSERT_TRUE(stmt.bind_all(std::vector<Value>{vector_blob(vector)}));
  while (expect_ok(stmt.step())) {
  }
  stmt.reset();
  EXPECT_EQ(cache_->stats().kept, 2u);

  // A schema change elsewhere: the next snapshot built releases the other one.
  run(writer_, "CREATE TABLE unrelated (x)");
  ASSERT_TRUE(top_k(cached, vector, 3).failure.empty());
  EXPECT_EQ(cache_->stats().kept, 1u);

  // The index dropped: the lookup that misses it releases its snapshot.
  run(writer_, "DROP INDEX idx_embeddings_m_vec");
  EXPECT_NE(top_k(cached, vector, 3).failure.find("no index named"), std::string::npos);
  EXPECT_EQ(cache_->stats().kept, 0u);
  EXPECT_EQ(cache_->stats().bytes, 0u);
}

TEST_F(VectorCacheTest, ReadersOnManyThreadsEachSeeTheirOwnSnapshotWhileRowsArrive) {
  lay(true, 200);
  const std::vector<float> vector = random_vector(rng_);
  constexpr int kReaders = 4;
  constexpr int kWrites = 40;
  std::vector<std::string> faults(kReaders);
  std::atomic<bool> written{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&, r] {
      Connection conn = open(cache_);
      // Until the last row has arrived, and once more after it.
      for (int round = 0; faults[r].empty(); ++round) {
        const bool last = written.load();
        // In one read transaction: the rows the table holds, and those the scan names.
        if (!conn.execute("BEGIN")) faults[r] = "BEGIN failed";
        auto count =
            expect_ok(conn.prepare("SELECT count(*) FROM embeddings_m WHERE rowid > 1000"));
        (void)expect_ok(count.step());
        const int64_t arrived = count.column_int64(0);
        count.reset();
        const Answer answer = top_k(conn, vector, 1000);
        int64_t named = 0;
        for (int64_t id : ids(answer))
          named += id > 1000 ? 1 : 0;
        if (!answer.failure.empty()) faults[r] = answer.failure;
        if (named != arrived || answer.hits.size() != static_cast<size_t>(200 + arrived)) {
          faults[r] = "round " + std::to_string(round) + ": " + std::to_string(arrived) +
                      " rows arrived, the scan named " + std::to_string(named);
        }
        if (!conn.execute("COMMIT")) faults[r] = "COMMIT failed";
        if (last) break;
      }
    });
  }
  for (int i = 1; i <= kWrites; ++i)
    put_vector(writer_, 1000 + i, vector);
  written = true;
  for (std::thread& reader : readers)
    reader.join();
  for (int r = 0; r < kReaders; ++r)
    EXPECT_EQ(faults[r], "") << "reader " << r;
}

// Large enough to be sliced and sketched: readers on several threads at once share the
// cache's workers, and each gets the row scan's answer to its own query.
TEST_F(VectorCacheTest, ConcurrentSlicedScansShareTheWorkersAndAnswerExactly) {
  lay(true, 40000);
  std::vector<std::vector<float>> queries;
  std::vector<Answer> expected;
  {
    Connection rows = open(nullptr);
    for (int q = 0; q < 6; ++q) {
      queries.push_back(random_vector(rng_));
      expected.push_back(top_k(rows, queries.back(), 1 + 7 * q));
      ASSERT_TRUE(expected.back().failure.empty()) << expected.back().failure;
    }
  }
  constexpr int kReaders = 4;
  std::vector<int> wrong(kReaders, 0);
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&, r] {
      Connection conn = open(cache_);
      for (int round = 0; round < 6; ++round) {
        const size_t q = static_cast<size_t>(r + round) % queries.size();
        if (top_k(conn, queries[q], 1 + 7 * static_cast<int64_t>(q)) != expected[q]) ++wrong[r];
      }
    });
  }
  for (std::thread& reader : readers)
    reader.join();
  for (int r = 0; r < kReaders; ++r)
    EXPECT_EQ(wrong[r], 0) << "reader " << r;
  EXPECT_EQ(cache_->stats().builds, 1u);
}

// A sketched table of many chunks (512 rows of 1,024 values each) under rounds of every
// kind of write, plain SQL's included: upserts, inserts, deletes, a REPLACE onto another
// row's concept, a rowid moved, an UPDATE OR REPLACE onto another concept, and batches
// large enough to empty and compact chunks. After each round the cached answer is the
// row scan's, bit for bit, though the copy was read from the table once; a reader that
// holds its read transaction keeps its own answer; the memory stays bounded.
TEST_F(VectorCacheTest, ACopyFollowsEveryKindOfWriteThroughTheLog) {
  constexpr int kWide = 1024;
  constexpr int kRows = 6000;
  lay(true, kRows, kWide);
  Connection rows = open(nullptr);
  Connection cached = open(cache_);
  Connection held = open(cache_);
  std::vector<std::vector<float>> queries = {random_vector(rng_, kWide),
                                             random_vector(rng_, kWide)};
  ASSERT_TRUE(top_k(cached, queries[0], 10).failure.empty());
  std::uniform_int_distribution<int> any(1, kRows + 2000);
  auto upsert = [&](int concept_id, const std::vector<float>& v, std::string_view verb) {
    auto stmt = expect_ok(writer_.prepare(
        std::string(verb) + " INTO embeddings_m (concept_id, embedding) VALUES ('c' || ?1, ?2)" +
        (verb == "INSERT" ? " ON CONFLICT (concept_id) DO UPDATE SET embedding = excluded.embedding"
                          : "")));
    ASSERT_TRUE(stmt.bind_all(std::vector<Value>{int64_t{concept_id}, vector_blob(v)}));
    ASSERT_TRUE(stmt.run());
  };
  Answer held_answer;
  constexpr int kRounds = 30;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    run(writer_, "BEGIN IMMEDIATE");
    const int writes = round % 7 == 3 ? 1500 : 1 + round % 5;
    std::vector<float> last;
    for (int i = 0; i < writes; ++i) {
      last = random_vector(rng_, kWide);
      const int target = any(rng_);
      switch ((round + i) % 6) {
        case 0:
        case 1:
          upsert(target, last, "INSERT");  // an update, or a new row past kRows
          break;
        case 2:
          run(writer_,
              "DELETE FROM embeddings_m WHERE concept_id = 'c" + std::to_string(target) + "'");
          break;
        case 3:
          upsert(target, last, "INSERT OR REPLACE");  // a new rowid for the concept
          break;
        case 4:
          run(writer_,
              "UPDATE OR IGNORE embeddings_m SET rowid = (SELECT max(rowid) + 1 FROM "
              "embeddings_m) WHERE concept_id = 'c" +
                  std::to_string(target) + "'");
          break;
        default:
          run(writer_, "UPDATE OR REPLACE embeddings_m SET concept_id = 'c" +
                           std::to_string(target) + "' WHERE rowid = (SELECT min(rowid) + " +
                           std::to_string(i) + " FROM embeddings_m)");
          break;
      }
    }
    run(writer_, "COMMIT");
    if (!last.empty()) queries.push_back(last);
    for (size_t q : {size_t{0}, size_t{1}, queries.size() - 1}) {
      for (int64_t k : {1, 10, 300}) {
        const Answer expected = top_k(rows, queries[q], k);
        ASSERT_TRUE(expected.failure.empty()) << expected.failure;
        ASSERT_EQ(top_k(cached, queries[q], k), expected) << "query " << q << ", k " << k;
      }
    }
    if (round == 10) {
      run(held, "BEGIN");
      held_answer = top_k(held, queries[0], 50);
    } else if (round > 10) {
      EXPECT_EQ(top_k(held, queries[0], 50), held_answer);
    }
  }
  run(held, "COMMIT");
  const VectorCache::Stats stats = cache_->stats();
  EXPECT_EQ(stats.builds, 1u);  // the held reader reads the snapshot it began with
  EXPECT_EQ(stats.follows, static_cast<uint64_t>(kRounds));
  auto count = expect_ok(rows.prepare("SELECT count(*) FROM embeddings_m"));
  ASSERT_TRUE(expect_ok(count.step()));
  const auto live = static_cast<size_t>(count.column_int64(0));
  count.reset();
  // A vector, its rowid and its sketch (the dimension's bytes and two floats) per live
  // row, at most twice over (dead rows kept until a chunk is half dead).
  EXPECT_LE(cache_->latest(kIndex)->memory_bytes(),
            2 * live * (kWide * sizeof(float) + sizeof(int64_t) + kWide + 8));
}

// The log keeps a window of counter values: a copy further behind is read again from
// the rows, and the log does not grow past the window.
TEST_F(VectorCacheTest, ACopyBeyondTheLogsWindowIsReadAgain) {
  constexpr int kRows = 3000;
  lay(true, kRows);
  Connection rows = open(nullptr);
  Connection cached = open(cache_);
  const std::vector<float> query = random_vector(rng_);
  ASSERT_TRUE(top_k(cached, query, 5).failure.empty());
  run(writer_, "BEGIN");
  for (int64_t done = 0; done <= kVectorChangeWindow; done += kRows)
    run(writer_, "UPDATE embeddings_m SET embedding = embedding");
  run(writer_, "DELETE FROM embeddings_m WHERE rowid = 5");
  put_vector(writer_, 5, query);
  run(writer_, "COMMIT");
  EXPECT_EQ(ids(top_k(cached, query, 1)), (std::vector<int64_t>{5}));
  EXPECT_EQ(top_k(cached, query, 40), top_k(rows, query, 40));
  EXPECT_EQ(cache_->stats().builds, 2u);
  EXPECT_EQ(cache_->stats().follows, 0u);
  {
    auto logged = expect_ok(rows.prepare("SELECT count(*) FROM vector_changes"));
    ASSERT_TRUE(expect_ok(logged.step()));
    EXPECT_LE(logged.column_int64(0), kVectorChangeWindow);
  }
  run(writer_, "DELETE FROM embeddings_m WHERE rowid = 5");
  EXPECT_EQ(top_k(cached, query, 40), top_k(rows, query, 40));
  EXPECT_EQ(cache_->stats().follows, 1u);
}

// At the window's edge: a copy exactly kVectorChangeWindow counter values behind follows
// the log, which still names the write right after the copy; one value further the log
// has dropped that write, and the copy is read again from the rows. Either way the first
// write after the copy (a row moved onto the query) shows.
TEST_F(VectorCacheTest, ACopyAtTheWindowsEdgeFollowsAndOnePastItIsReadAgain) {
  constexpr int kRows = 3000;
  lay(true, kRows);
  Connection rows = open(nullptr);
  Connection cached = open(cache_);
  auto version = [&] {
    auto stmt = expect_ok(
        rows.prepare("SELECT version FROM vector_versions WHERE table_name = 'embeddings_m'"));
    EXPECT_TRUE(expect_ok(stmt.step()));
    return stmt.column_int64(0);
  };
  // `row` takes `query` at the first counter value after the copy; then the counter
  // moves on to `behind` values past the copy through rows from 11 on, so the log names
  // `row` at that first value only.
  auto write_behind = [&](int64_t row, const std::vector<float>& query, int64_t behind) {
    const int64_t copied = version();
    run(writer_, "BEGIN");
    auto moved =
        expect_ok(writer_.prepare("UPDATE embeddings_m SET embedding = ?1 WHERE rowid = ?2"));
    ASSERT_TRUE(moved.bind_all(std::vector<Value>{vector_blob(query), int64_t{row}}));
    ASSERT_TRUE(moved.run());
    constexpr int64_t kSpan = kRows - 10;
    for (int64_t left = behind - 1; left > 0; left -= std::min(left, kSpan)) {
      run(writer_, "UPDATE embeddings_m SET embedding = embedding WHERE rowid > 10 AND rowid <= " +
                       std::to_string(10 + std::min(left, kSpan)));
    }
    run(writer_, "COMMIT");
    ASSERT_EQ(version(), copied + behind);
  };

  const std::vector<float> first = random_vector(rng_);
  ASSERT_TRUE(top_k(cached, first, 5).failure.empty());  // the copy
  write_behind(5, first, kVectorChangeWindow);
  EXPECT_EQ(ids(top_k(cached, first, 1)), (std::vector<int64_t>{5}));
  EXPECT_EQ(top_k(cached, first, 40), top_k(rows, first, 40));
  EXPECT_EQ(cache_->stats().builds, 1u);
  EXPECT_EQ(cache_->stats().follows, 1u);

  const std::vector<float> second = random_vector(rng_);
  write_behind(6, second, kVectorChangeWindow + 1);
  EXPECT_EQ(ids(top_k(cached, second, 1)), (std::vector<int64_t>{6}));
  EXPECT_EQ(top_k(cached, second, 40), top_k(rows, second, 40));
  EXPECT_EQ(cache_->stats().builds, 2u);
  EXPECT_EQ(cache_->stats().follows, 1u);
}

// An empty table's copy follows a write that leaves it empty, then its first rows.
TEST_F(VectorCacheTest, AnEmptyCopyFollowsWritesThatLeaveItEmpty) {
  lay(true, 0);
  Connection cached = open(cache_);
  const std::vector<float> query = random_vector(rng_);
  EXPECT_EQ(top_k(cached, query, 3), Answer{});
  run(writer_, "BEGIN");
  put_vector(writer_, 1, query);
  run(writer_, "DELETE FROM embeddings_m WHERE rowid = 1");
  run(writer_, "COMMIT");
  EXPECT_EQ(top_k(cached, query, 3), Answer{});
  put_vector(writer_, 2, query);
  EXPECT_EQ(ids(top_k(cached, query, 3)), (std::vector<int64_t>{2}));
  EXPECT_EQ(cache_->stats().follows, 2u);
}

}  // namespace
}  // namespace korvane::sql
