// Subgraph loading on a real store: the running estimate against estimated_bytes, the
// order in which the failures of a recorded load arise, a walk ceiling carried by the
// request, and a logged payload too new for this build.
#include "graph/subgraph_loader.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "database.h"
#include "sql/connection.h"
#include "support/test_support.h"
#include "util/clock.h"
#include "util/timestamp.h"

namespace korvane::graph {
namespace {

using korvane::testing::kJan;
using korvane::testing::no_cadence;

using testing::at;
using testing::expect_ok;
using testing::TempDir;

constexpr std::string_view kNow = "2024-06-01T00:00:00.000000Z";

// A star: hub -> s0..s4, each s -> hub (a cycle through the hub), and s0 -> far.
class LoaderStore : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("kb.db");
    clock_ = std::make_shared<FakeClock>(at("2030-01-01T00:00:00.000000Z"));
    db_ = expect_ok(Database::open_with_clock(path_, clock_, no_cadence()));
    for (std::string id : {"hub", "s0", "s1", "s2", "s3", "s4", "far"}) {
      ConceptUpsert row;
      row.id = id;
      row.title = "title of " + id;
      row.valid_from = std::string(kJan);
      ASSERT_OK(db_->upsert_concept(row));
    }
    for (int i = 0; i < 5; ++i) {
      const std::string spoke = "s" + std::to_string(i);
      ASSERT_OK(db_->assert_edge(edge("hub", spoke)));
      ASSERT_OK(db_->assert_edge(edge(spoke, "hub")));
    }
    ASSERT_OK(db_->assert_edge(edge("s0", "far")));
    recorded_ = format_timestamp(testing::plus(at(clock_->peek()), -1));
  }
  void TearDown() override { EXPECT_TRUE(Database::close(std::move(db_)).has_value()); }

  static EdgeAssertion edge(std::string source, std::string target) {
    EdgeAssertion e;
    e.source_id = std::move(source);
    e.target_id = std::move(target);
    e.edge_type = "spoke";
    e.valid_from = std::string(kJan);
    return e;
  }
  static TraversalBuilder request(uint64_t depth) {
    TraversalBuilder r;
    r.start_node = "hub";
    r.max_depth = depth;
    r.min_weight = -1.0;
    r.attribute_mode = AttributeMode::Current;
    return r;
  }

  TempDir dir_;
  std::string path_;
  std::shared_ptr<FakeClock> clock_;
  std::unique_ptr<Database> db_;
  std::string recorded_;
};

TEST_F(LoaderStore, TheEstimateIsTheSmallestBudgetThatLoads) {
  for (uint64_t depth : {0u, 1u, 2u}) {
    for (bool text : {false, true}) {
      TraversalBuilder r = request(depth);
      r.content = r.extra = text;
      const Subgraph loaded = expect_ok(db_->load_subgraph(r, kNow, UINT64_MAX));
      ASSERT_TRUE(loaded.is_closed());
      const uint64_t estimate = loaded.estimated_bytes();  // nothing was pruned here
      EXPECT_TRUE(db_->load_subgraph(r, kNow, estimate).has_value()) << depth;
      auto refused = db_->load_subgraph(r, kNow, estimate - 1);
      ASSERT_FALSE(refused.has_value()) << depth;
      const auto* too_large = refused.error().as<errors::SubgraphTooLarge>();
      ASSERT_NE(too_large, nullptr) << refused.error().message();
      EXPECT_EQ(too_large->n, estimate) << depth;  // the last node tipped it
    }
  }
  // Depth 0 still brings the hub's out-edges and their targets.
  EXPECT_EQ(expect_ok(db_->load_subgraph(request(0), kNow, UINT64_MAX)).node_count(), 6u);
  EXPECT_EQ(expect_ok(db_->load_subgraph(request(1), kNow, UINT64_MAX)).node_count(), 7u);
}

TEST_F(LoaderStore, ARecordedLoadFailsInTheOrderOfItsSteps) {
  TraversalBuilder unstated = request(1);
  unstated.attribute_mode.reset();
  unstated.as_of_recorded = recorded_;
  auto small = db_->load_subgraph(unstated, kNow, 10);
  ASSERT_FALSE(small.has_value());
  EXPECT_NE(small.error().as<errors::SubgraphTooLarge>(), nullptr) << small.error().message();
  auto large = db_->load_subgraph(unstated, kNow, UINT64_MAX);
  ASSERT_FALSE(large.has_value());
  EXPECT_NE(large.error().as<errors::AttributeModeUnstated>(), nullptr) << large.error().message();
  // Live hydration needs no mode.
  unstated.as_of_recorded.reset();
  unstated.as_of_valid = std::string(kNow);
  EXPECT_TRUE(db_->load_subgraph(unstated, kNow, UINT64_MAX).has_value());
}

TEST_F(LoaderStore, AWalkCeilingBoundsTheWalkWithoutFailingTheLoad) {
  TraversalBuilder r = request(UINT64_MAX);  // the cycle through the hub repeats forever
  r.limit = 1;                               // only the start row
  const Subgraph loaded = expect_ok(db_->load_subgraph(r, kNow, UINT64_MAX));
  EXPECT_EQ(loaded.out_edges("hub").size(), 5u);
  EXPECT_EQ(loaded.node_count(), 6u);  // s0's edge to far is not loaded
  r.limit.reset();
  EXPECT_EQ(expect_ok(db_->load_subgraph(r, kNow, UINT64_MAX)).node_count(), 7u);
}

TEST_F(LoaderStore, APayloadTooNewForThisBuildFailsAHistoricalLoad) {
  sql::Connection conn = testing::open_ledger(path_);
  ASSERT_OK(
      conn.execute("CREATE TEMP TABLE saved AS SELECT seq_id, payload FROM transaction_log "
                   "WHERE table_name = 'concepts' AND entity_id = 's3'"));
  ASSERT_OK(
      conn.execute("UPDATE transaction_log SET payload = json_set(payload, '$.v', 9) "
                   "WHERE seq_id IN (SELECT seq_id FROM saved)"));
  TraversalBuilder r = request(1);
  r.as_of_recorded = recorded_;
  r.attribute_mode = AttributeMode::AtTime;
  auto refused = db_->load_subgraph(r, kNow, UINT64_MAX);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().as<errors::PayloadVersion>(), nullptr) << refused.error().message();
  r.attribute_mode = AttributeMode::Omit;  // no payload is read
  EXPECT_EQ(expect_ok(db_->load_subgraph(r, kNow, UINT64_MAX)).node_count(), 7u);
  // The close's final snapshot folds the whole log: give the row back.
  ASSERT_OK(conn.execute(
      "UPDATE transaction_log SET payload = (SELECT payload FROM saved s WHERE s.seq_id = "
      "transaction_log.seq_id) WHERE seq_id IN (SELECT seq_id FROM saved)"));
}

}  // namespace
}  // namespace korvane::graph
