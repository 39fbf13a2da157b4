// Embedding writes against a real store: rows written, replaced and read back as their
// float32 bytes; refusals before anything is queued; the vector index present after a
// bulk load however it ended; and a failed rebuild reported in place of the load's own
// answer.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "database.h"
#include "sql/connection.h"
#include "sql/connection_setup.h"
#include "sql/statement.h"
#include "support/test_support.h"

namespace korvane {
namespace {

using testing::expect_ok;
using testing::kJan;
using testing::TempDir;

constexpr uint64_t kDim = 4;
constexpr std::string_view kIndex = "idx_embeddings_m_vec";

class EmbeddingWrites : public ::testing::Test {
 protected:
  void SetUp() override {
    Tuning tuning;
    tuning.snapshot_cadence.mode = SnapshotCadence::Mode::kOff;
    db_ = expect_ok(Database::open_tuned(path_, tuning));
    std::vector<ConceptUpsert> concepts;
    for (int i = 0; i < 100; ++i) {
      concepts.push_back(ConceptUpsert{
          .id = "c" + std::to_string(i), .title = "t", .valid_from = std::string(kJan)});
    }
    ASSERT_TRUE(db_->write_concepts(std::move(concepts), {}));
    ASSERT_OK(db_->register_model("m", kDim));
  }

  // One scalar of a one-row query.
  SqlValue scalar(const std::string& sql) {
    auto rows = expect_ok(db_->diagnostic_query(sql, {}));
    EXPECT_EQ(rows.size(), 1u);
    return rows.empty() ? SqlValue() : rows[0].at(0);
  }
  int64_t stored() { return std::get<int64_t>(scalar("SELECT COUNT(*) FROM embeddings_m")); }
  bool has_index() {
    return std::get<int64_t>(scalar("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' "
                                    "AND name = '" +
                                    std::string(kIndex) + "'")) == 1;
  }

  TempDir dir_;
  std::string path_ = dir_.file("e.db");
  std::unique_ptr<Database> db_;
};

// The rows a load wrote; a failure is the test's.
uint64_t written_of(const BulkResult& outcome) {
  if (outcome) return *outcome;
  ADD_FAILURE() << outcome.error().error.message();
  return outcome.error().written;
}

std::vector<EmbeddingRow> rows_of(int n, float salt = 0) {
  std::vector<EmbeddingRow> rows;
  for (int i = 0; i < n; ++i) {
    const float base = static_cast<float>(i) + salt;
    rows.push_back({"c" + std::to_string(i), {base, base + 0.5f, -base, 1.0f}});
  }
  return rows;
}

BulkHooks progress_into(std::vector<ChunkProgress>& seen,
                        std::function<void(const ChunkProgress&)> also = {}) {
  return BulkHooks{std::make_shared<const ProgressCallback>([&seen, also](const ChunkProgress& p) {
                     seen.push_back(p);
                     if (also) also(p);
                   }),
                   std::make_shared<CancelFlag>()};
}

using Load = BulkResult (Database::*)(std::string_view, std::vector<EmbeddingRow>, BulkHooks);
const std::vector<std::pair<const char*, Load>> kLoads = {
    {"upsert_embeddings", &Database::upsert_embeddings},
    {"bulk_embeddings", &Database::bulk_embeddings}};

TEST_F(EmbeddingWrites, EachLoadWritesInChunksOfThirtyAndReplacesEarlierVectors) {
  for (const auto& [name, load] : kLoads) {
    SCOPED_TRACE(name);
    std::vector<ChunkProgress> seen;
    ASSERT_EQ(written_of((db_.get()->*load)("m", rows_of(70), progress_into(seen))), 70u);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].rows, 30u);
    EXPECT_EQ(seen[2].rows, 10u);
    EXPECT_EQ(seen[2].written, 70u);
    // Written again with other values: replaced, not added.
    ASSERT_EQ(written_of((db_.get()->*load)("m", rows_of(70, 0.25f), {})), 70u);
    EXPECT_EQ(stored(), 70);
    const std::vector<float> expected = rows_of(70, 0.25f)[7].vector;
    const auto blob =
        std::get<std::vector<uint8_t>>(scalar("SELECT embedding FROM embeddings_m WHERE "
                                              "concept_id = 'c7'"));
    ASSERT_EQ(blob.size(), kDim * 4);
    EXPECT_EQ(std::memcmp(blob.data(), expected.data(), blob.size()), 0);  // little-endian host
    EXPECT_TRUE(has_index());
  }
}

TEST_F(EmbeddingWrites, RefusalsComeBeforeAnythingIsQueued) {
  std::vector<EmbeddingRow> long_fortieth = rows_of(60);
  long_fortieth[39].vector.push_back(2.0f);
  struct Case {
    const char* model;
    std::vector<EmbeddingRow> rows;
    ErrorKind kind;
  };
  const std::vector<Case> cases = {
      {"nobody", rows_of(3), ErrorKind::ModelNotRegistered},
      {"Bad-Name", rows_of(3), ErrorKind::InvalidModelName},
      {"m", long_fortieth, ErrorKind::DimMismatch},
  };
  for (const auto& [name, load] : kLoads) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(name) + " " + c.model);
      std::vector<ChunkProgress> seen;
      auto outcome = (db_.get()->*load)(c.model, c.rows, progress_into(seen));
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error().error.kind(), c.kind) << outcome.error().error.message();
      EXPECT_EQ(outcome.error().written, 0u);
      EXPECT_TRUE(seen.empty());
      if (const auto* dim = outcome.error().error.as<errors::DimMismatch>()) {
        EXPECT_EQ(dim->got, 5u);
        EXPECT_EQ(dim->expected, kDim);
      }
    }
    // No rows: the upsert reads nothing, so not even the model is looked for; the bulk
    // load reads the model first, so a misspelt one never passes unnoticed.
    auto empty = (db_.get()->*load)("nobody", {}, {});
    if (load == &Database::bulk_embeddings) {
      ASSERT_FALSE(empty);
      EXPECT_EQ(empty.error().error.kind(), ErrorKind::ModelNotRegistered);
      EXPECT_EQ(empty.error().written, 0u);
      EXPECT_EQ(written_of((db_.get()->*load)("m", {}, {})), 0u);
    } else {
      EXPECT_EQ(written_of(empty), 0u);
    }
  }
  EXPECT_EQ(stored(), 0);
  EXPECT_TRUE(has_index());
}

TEST_F(EmbeddingWrites, BulkLoadRestoresTheIndexAfterAFailedChunkAndAfterACancel) {
  // A concept_id naming no concept: the engine's foreign-key failure, in the second chunk.
  std::vector<EmbeddingRow> rows = rows_of(60);
  rows[39].concept_id = "ghost";
  auto failed = db_->bulk_embeddings("m", rows, {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().error.kind(), ErrorKind::Engine);
  EXPECT_EQ(failed.error().written, 30u);
  EXPECT_EQ(stored(), 30);
  EXPECT_TRUE(has_index());

  std::vector<ChunkProgress> seen;
  BulkHooks hooks = progress_into(seen);
  hooks.progress = std::make_shared<const ProgressCallback>(
      [&seen, flag = hooks.cancel](const ChunkProgress& p) {
        seen.push_back(p);
        flag->raise();
      });
  auto cancelled = db_->bulk_embeddings("m", rows_of(90, 1), hooks);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().error.kind(), ErrorKind::BulkCancelled);
  EXPECT_EQ(cancelled.error().written, 30u);
  EXPECT_TRUE(has_index());
}

TEST_F(EmbeddingWrites, AFailedRebuildIsTheCallsErrorWithEveryCommittedRowCounted) {
  // Another program takes the index's name while the load runs, so the rebuild fails.
  auto by_hand = [this](const std::string& sql) {
    auto conn = expect_ok(sql::open_connection(path_, sql::Connection::Access::kReadWriteCreate));
    ASSERT_OK(sql::configure_ledger_connection(conn, std::nullopt));
    ASSERT_OK(conn.execute_script(sql));
  };
  const std::string take = "CREATE TABLE IF NOT EXISTS " + std::string(kIndex) + " (x)";
  // A load that finished, and one cancelled after its first chunk: either way the
  // rebuild's failure is what comes back, the cancel being the lesser news.
  for (const bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancelled" : "loaded");
    std::vector<ChunkProgress> seen;
    BulkHooks hooks = progress_into(seen);
    hooks.progress =
        std::make_shared<const ProgressCallback>([&, flag = hooks.cancel](const ChunkProgress& p) {
          seen.push_back(p);
          by_hand(take);
          if (cancel) flag->raise();
        });
    auto outcome = db_->bulk_embeddings("m", rows_of(45), hooks);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().error.kind(), ErrorKind::Engine);
    EXPECT_NE(outcome.error().error.message().find(kIndex), std::string::npos)
        << outcome.error().error.message();
    EXPECT_EQ(outcome.error().written, cancel ? 30u : 45u);
    EXPECT_FALSE(has_index());
    by_hand("DROP TABLE " + std::string(kIndex));
  }
}

}  // namespace
}  // namespace korvane
