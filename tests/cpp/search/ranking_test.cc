// The searches' arithmetic apart from any statement: depths, the total order of hits,
// decay, reciprocal-rank fusion, and the query sanitiser's output.
#include "search/ranking.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "search/fts_query.h"
#include "support/test_support.h"

namespace korvane::search {
namespace {

using testing::expect_ok;

constexpr std::string_view kT0 = "2024-01-01T00:00:00.000000Z";
constexpr std::string_view kT1h = "2024-01-01T01:00:00.000000Z";
constexpr Duration kHour = Duration::from_secs(3600);

TEST(SearchDepths, FetchAndHybridDepthsSaturate) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  struct Case {
    std::optional<uint64_t> depth;
    uint64_t top_k;
    uint64_t want;
  };
  for (const Case& c :
       {Case{std::nullopt, 1, 50}, Case{std::nullopt, 5, 50}, Case{std::nullopt, 10, 50},
        Case{std::nullopt, 11, 55}, Case{std::nullopt, 20, 100},
        Case{std::nullopt, kMax / 5 + 1, kMax}, Case{0, 20, 0}, Case{7, 20, 7}}) {
    EXPECT_EQ(hybrid_depth(c.depth, c.top_k), c.want) << c.top_k;
  }
}

TEST(SearchOrder, EqualAndNanScoresFallBackToIdBytes) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<ScoredConcept> hits = {{"b", nan},  {"\xC3\xA9", 0.5f}, {"a", nan},   {"z", 0.5f},
                                     {"A", 0.5f}, {"m", 0.25f},       {"a0", 0.5f}, {"\x7F", 0.5f}};
  sort_ascending(hits);
  std::vector<std::string> ids;
  for (const auto& h : hits)
    ids.push_back(h.concept_id);
  // Byte order: "A" < "a0" < "z" < DEL < the two-byte e-acute (0xC3 > 0x7F).
  EXPECT_EQ(ids, (std::vector<std::string>{"m", "A", "a0", "z", "\x7F", "\xC3\xA9", "a", "b"}));
}

TEST(SearchDecay, FactorIsHalvedPerHalfLifeAndNeverAboveOne) {
  EXPECT_DOUBLE_EQ(expect_ok(decay_factor(kT1h, kT0, kHour)), 0.5);
  EXPECT_DOUBLE_EQ(expect_ok(decay_factor(kT1h, kT1h, kHour)), 1.0);
  // What the concept holds lies after the instant: age zero, not a negative one.
  EXPECT_DOUBLE_EQ(expect_ok(decay_factor(kT0, kT1h, kHour)), 1.0);
  EXPECT_DOUBLE_EQ(expect_ok(decay_factor(kT1h, kT0, Duration::from_secs(1800))), 0.25);
  auto bad = decay_factor(kT1h, "yesterday", kHour);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), ErrorKind::InvalidTimestamp);
}

TEST(SearchDecay, VectorHitsMoveTowardsTwoAndResort) {
  // Similarity 0.9 at distance 0.2, halved: 2 - 2 * 0.45 = 1.1. The younger hit at 0.5
  // keeps its distance and now comes first; two equal decayed scores go by id.
  auto hits = expect_ok(decay_vector_hits({{"old", 0.2f, std::string(kT0)},
                                           {"young", 0.5f, std::string(kT1h)},
                                           {"c", 0.2f, std::string(kT0)},
                                           {"b", 0.2f, std::string(kT0)}},
                                          kT1h, kHour, 3));
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0], (ScoredConcept{"young", 0.5f}));
  EXPECT_EQ(hits[1].concept_id, "b");
  EXPECT_EQ(hits[2].concept_id, "c");
  EXPECT_FLOAT_EQ(hits[1].score, 1.1f);
}

TEST(SearchDecay, KeywordRanksMoveTowardsZeroOnlyWhenNegative) {
  auto hits = expect_ok(decay_keyword_hits({{"old", -4.0, std::string(kT0)},
                                            {"young", -3.0, std::string(kT1h)},
                                            {"odd", 0.5, std::string(kT0)}},
                                           kT1h, kHour, 10));
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0], (RankedConcept{"young", -3.0}));
  EXPECT_EQ(hits[1], (RankedConcept{"old", -2.0}));
  EXPECT_EQ(hits[2], (RankedConcept{"odd", 0.5}));
}

TEST(SearchFusion, ScoresAreReciprocalRankSumsWithTiesById) {
  const std::vector<std::string> vector_ids = {"both", "v2", "solo_v"};
  const std::vector<std::string> keyword_ids = {"both", "solo_k"};
  auto fused = rrf_fuse(vector_ids, keyword_ids, 60, 10);
  ASSERT_EQ(fused.size(), 4u);
  EXPECT_EQ(fused[0], (VectorHit{"both", 1.0 / 61 + 1.0 / 61, 1, 1}));
  // solo_k (keyword rank 2) and v2 (vector rank 2) tie at 1/62: by id.
  EXPECT_EQ(fused[1], (VectorHit{"solo_k", 1.0 / 62, std::nullopt, 2}));
  EXPECT_EQ(fused[2], (VectorHit{"v2", 1.0 / 62, 2, std::nullopt}));
  EXPECT_EQ(fused[3], (VectorHit{"solo_v", 1.0 / 63, 3, std::nullopt}));
  EXPECT_EQ(rrf_fuse(vector_ids, keyword_ids, 60, 1).size(), 1u);
  // An rrf_k at the top of the range saturates instead of wrapping to a tiny divisor.
  auto huge = rrf_fuse(vector_ids, {}, std::numeric_limits<uint64_t>::max(), 10);
  EXPECT_GT(huge[0].score, 0.0);
  EXPECT_LT(huge[0].score, 1e-18);
}

TEST(FtsQuery, WordsBecomeQuotedPhrases) {
  struct Case {
    std::string_view text;
    std::string_view want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"Graph-DB: release 2 (beta)!", R"("Graph" "DB" "release" "2" "beta")"},
           {"foo\" OR bar", R"("foo" "OR" "bar")"},
           {"title:secret NEAR(a b)", R"("title" "secret" "NEAR" "a" "b")"},
           {"snake_case*", R"("snake" "case")"},
           {"  ", ""},
           {"!?*\"'():^-+", ""},
           {"caf\xC3\xA9 \xE5\x9B\xBE\xE8\xA1\xA8 \xD9\xA3",
            "\"caf\xC3\xA9\" \"\xE5\x9B\xBE\xE8\xA1\xA8\" \"\xD9\xA3\""},
           {"a\xFF"
            "b",
            R"("a" "b")"},                    // a stray byte separates
           {"x\xE2\x80\x94y", R"("x" "y")"},  // an em dash is punctuation
           // Combining marks (Mn U+0308, Mc U+0903, Me U+20DD) continue a word, inside
           // it or at its end, but never start one.
           {"nai\xCC\x88ve cafe\xCC\x81", "\"nai\xCC\x88ve\" \"cafe\xCC\x81\""},
           {"ka\xE0\xA4\x83"
            "b a\xE2\x83\x9D",
            "\"ka\xE0\xA4\x83"
            "b\" \"a\xE2\x83\x9D\""},
           {"\xCC\x88lead -\xCC\x81 \xCC\x81", R"("lead")"},
       }) {
    EXPECT_EQ(fts_query_from_text(c.text), c.want) << c.text;
  }
}

}  // namespace
}  // namespace korvane::search
