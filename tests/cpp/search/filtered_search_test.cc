// Filtered vector search after the probe: the planner's numbers (the worked figures of
// its rule, refusals, saturation), and over a real store that a forced strategy changes
// only the plan's choice, never the hits, including a post-filter whose k' nearest hold
// too few candidates (it ranks the neighbourhood exactly) and candidates ranked across
// several statements; the handle's search probes the walk under its own cap.
#include "search/filtered_search.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "database.h"
#include "support/test_support.h"

namespace korvane::search {
namespace {

using testing::expect_ok;
using testing::TempDir;

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

TEST(FilterPlanner, FiguresOfTheRule) {
  struct Case {
    uint64_t corpus, top_k, candidates;
    FilterStrategy strategy;
    uint64_t k_prime, post, pre;
  };
  // Dimension 4: a row costs 16 + 54 = 70 bytes.
  for (const Case& c : {
           Case{10000, 10, 100, FilterStrategy::kPreFilterCte, 1000, 75000, 12000},
           Case{10000, 10, 5000, FilterStrategy::kPostFilter, 20, 251400, 600000},
           // No corpus or no candidates: k' = top_k; with no candidates pre costs 0.
           Case{0, 10, 100, FilterStrategy::kPostFilter, 10, 5700, 12000},
           Case{10000, 10, 0, FilterStrategy::kPreFilterCte, 10, 700, 0},
           // k' never above the corpus unless top_k is: here both the corpus.
           Case{50, 10, 1, FilterStrategy::kPreFilterCte, 50, 3550, 120},
           Case{50, 80, 1, FilterStrategy::kPreFilterCte, 80, 5650, 120},
           // A tie goes to POST_FILTER.
           Case{10, 10, 10, FilterStrategy::kPostFilter, 10, 1200, 1200},
       }) {
    auto plan =
        expect_ok(plan_filtered_search(1 << 30, c.corpus, 16, c.top_k, false, c.candidates));
    EXPECT_EQ(plan, (CostEstimate{c.strategy, c.candidates, false, c.post, c.pre, c.k_prime}))
        << c.corpus << " " << c.top_k << " " << c.candidates;
  }
}

TEST(FilterPlanner, BudgetRefusalAndSaturation) {
  auto refused = plan_filtered_search(4999, 10000, 16, 10, false, 100);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "subgraph exceeds budget (5000 > 4999)");
  EXPECT_TRUE(plan_filtered_search(5000, 10000, 16, 10, true, 100));
  // Products that would wrap saturate; the quotient comes from the full product.
  auto huge = expect_ok(plan_filtered_search(kMax, kMax, kMax, kMax, true, 3));
  EXPECT_EQ(huge.k_prime, kMax);
  EXPECT_EQ(huge.post_filter_bytes, kMax);
  EXPECT_EQ(huge.pre_filter_bytes, kMax);
  EXPECT_TRUE(huge.candidates_capped);
  EXPECT_EQ(expect_ok(plan_filtered_search(kMax, kMax / 2, 4, kMax / 4, false, kMax / 2)).k_prime,
            kMax / 4);
}

class FilteredOverStore : public ::testing::Test {
 protected:
  void SetUp() override {
    Tuning tuning;
    tuning.snapshot_cadence.mode = SnapshotCadence::Mode::kOff;
    db_ = expect_ok(Database::open_tuned(dir_.file("f.db"), tuning));
    std::vector<ConceptUpsert> concepts;
    std::vector<EmbeddingRow> rows;
    for (int i = 0; i < 1500; ++i) {
      const std::string id = "n" + std::to_string(i);
      concepts.push_back(ConceptUpsert{.id = id,
                                       .title = "t",
                                       .valid_from = "2024-01-01T00:00:00.000000Z",
                                       .retired = i % 97 == 0});
      // Directions on a circle, several sharing one: ties across chunk boundaries.
      const float angle = static_cast<float>(i % 300) / 300.0f * 6.2831853f;
      rows.push_back({id, {std::cos(angle), std::sin(angle), 0.0f, 1.0f}});
    }
    ASSERT_TRUE(db_->write_concepts(std::move(concepts), {}));
    ASSERT_OK(db_->register_model("m", 4));
    ASSERT_TRUE(db_->upsert_embeddings("m", std::move(rows), {}));
  }

  void TearDown() override { ASSERT_OK(Database::close(std::move(db_))); }

  FilteredAnswer run(std::span<const std::string> candidates, std::optional<FilterStrategy> forced,
                     uint64_t top_k = 10) {
    FilteredAnswer answer;
    const Status ran = db_->TEST_with_reader([&](const sql::Connection& conn) -> Status {
      auto got = search_filtered_over(
          conn, FilteredQuery{"m", query_, top_k, 1 << 30, forced, std::nullopt}, candidates,
          false);
      if (!got) return fail(std::move(got.error()));
      answer = std::move(*got);
      return {};
    });
    EXPECT_TRUE(ran) << ran.error().message();
    return answer;
  }

  TempDir dir_;
  std::unique_ptr<Database> db_;
  std::vector<float> query_ = {1.0f, 0.05f, 0.0f, 1.0f};
};

TEST_F(FilteredOverStore, ForcingAStrategyChangesOnlyTheChoice) {
  std::vector<std::string> wide;  // 1200 ids: three ranking statements of 500, 500, 200
  for (int i = 0; i < 1500; ++i) {
    if (i % 5 != 0) wide.push_back("n" + std::to_string(i * 7 % 1500));
  }
  // 300 ids named four times each, in different ranking statements: each is a hit once.
  std::vector<std::string> repeated;
  for (int i = 0; i < 1200; ++i)
    repeated.push_back("n" + std::to_string(i * 5 % 1500));
  std::vector<std::string> narrow = {"n600", "n7", "n97", "n1199", "n0", "n301", "missing"};
  // Directions facing away from the query: the k' nearest hold none of them, so a
  // forced post-filter is short and ranks the neighbourhood exactly.
  std::vector<std::string> far;
  for (int i = 0; i < 1500; ++i) {
    if (i % 300 >= 140 && i % 300 <= 160) far.push_back("n" + std::to_string(i));
  }
  for (const auto* candidates : {&wide, &repeated, &narrow, &far}) {
    const FilteredAnswer chosen = run(*candidates, std::nullopt);
    const FilteredAnswer post = run(*candidates, FilterStrategy::kPostFilter);
    const FilteredAnswer pre = run(*candidates, FilterStrategy::kPreFilterCte);
    std::set<std::string> distinct;
    for (const auto& hit : pre.hits)
      distinct.insert(hit.concept_id);
    EXPECT_EQ(distinct.size(), pre.hits.size());
    EXPECT_EQ(post.hits, pre.hits);
    EXPECT_EQ(chosen.hits, pre.hits);
    CostEstimate unforced = chosen.plan;
    for (const FilteredAnswer* forced : {&post, &pre}) {
      unforced.strategy = forced->plan.strategy;
      EXPECT_EQ(forced->plan, unforced);
    }
  }
  // The narrow set is priced for the exact ranking; a forced post-filter asked the index
  // for k' = 1500 * 10 / 7 capped at the corpus, found the five live ones and stopped.
  const FilteredAnswer narrow_post = run(narrow, FilterStrategy::kPostFilter);
  EXPECT_EQ(narrow_post.plan.k_prime, 1500u);
  std::vector<std::string> ids;
  for (const auto& hit : narrow_post.hits)
    ids.push_back(hit.concept_id);
  // n0 and n97 are retired, "missing" names nothing; the rest by angle to the query.
  EXPECT_EQ(ids, (std::vector<std::string>{"n301", "n600", "n1199", "n7"}));
  const FilteredAnswer far_post = run(far, FilterStrategy::kPostFilter);
  EXPECT_EQ(far_post.plan.strategy, FilterStrategy::kPostFilter);
  EXPECT_EQ(far_post.plan.k_prime, 10u * 1500 / far.size());
  EXPECT_EQ(far_post.hits.size(), 10u);
}

// The handle's search: the probe is the walk under probe_cap, read as currently
// believed, whatever ceiling or recorded instant the neighbourhood request carries.
TEST_F(FilteredOverStore, HandleProbesTheWalkUnderItsOwnCap) {
  std::vector<EdgeAssertion> edges;
  for (int i = 1; i <= 30; ++i) {
    edges.push_back(EdgeAssertion{.source_id = "n1",
                                  .target_id = "n" + std::to_string(i * 40),
                                  .edge_type = "rel",
                                  .valid_from = "2024-01-01T00:00:00.000000Z"});
  }
  ASSERT_TRUE(db_->write_bulk_atomic(std::move(edges)));
  const std::string now = "2024-06-01T00:00:00.000000Z";
  TraversalBuilder walk{.start_node = "n1", .max_depth = 1};
  FilteredSearchOptions options;
  const FilteredHits whole = expect_ok(db_->search_filtered("m", query_, walk, now, options));
  // n1 and its 30 targets, none retired (multiples of 40 below 1201 miss 97's).
  EXPECT_EQ(whole.plan.candidates, 31u);
  EXPECT_FALSE(whole.plan.candidates_capped);
  std::vector<std::string> ids = {"n1"};
  for (int i = 1; i <= 30; ++i)
    ids.push_back("n" + std::to_string(i * 40));
  EXPECT_EQ(whole.hits, run(ids, std::nullopt).hits);

  TraversalBuilder odd = walk;
  odd.limit = 1;
  odd.as_of_recorded = "2000-01-01T00:00:00.000000Z";
  EXPECT_EQ(expect_ok(db_->search_filtered("m", query_, odd, now, options)).hits, whole.hits);

  options.probe_cap = 5;  // the start and four targets
  const FilteredHits capped = expect_ok(db_->search_filtered("m", query_, walk, now, options));
  EXPECT_EQ(capped.plan.candidates, 5u);
  EXPECT_TRUE(capped.plan.candidates_capped);
  EXPECT_EQ(capped.hits.size(), 5u);

  options.top_k = 0;  // answers before the model name is even checked
  EXPECT_EQ(expect_ok(db_->search_filtered("Bad", query_, walk, "x", options)).plan,
            CostEstimate{});
}

}  // namespace
}  // namespace korvane::search
