// Filtered vector search over a neighbourhood already probed: the planner that prices
// its two strategies in bytes, the exact ranking of the candidates, and the search that
// runs the chosen (or forced) strategy. The probe itself (a capped traversal from the
// start node) is the handle's, which hands its ids here.
//
// Invariants:
//  (1) The planner always runs, also when a strategy is forced: a candidate set whose
//      ids alone exceed the byte budget is refused (SubgraphTooLarge) whatever the
//      strategy, and a forced strategy replaces only the choice, never a number.
//  (2) Both strategies answer the same hits: the nearest live candidates in the order
//      of ranking.h. POST_FILTER walks the vector index's k' nearest rows once,
//      nearest first, keeping the live candidates (looking up each row's concept, or,
//      for a neighbourhood no larger than k', only the candidates' rows). When all k'
//      rows came back and the answer is still open (fewer than top_k kept, or the
//      last row could tie with the last hit), it logs the escalation and ranks the
//      neighbourhood exactly instead: one exact ranking of candidates already priced
//      costs less than asking the index again for more rows.
//  (3) Every product and sum of the planner saturates at 2^64 - 1 instead of wrapping.
// Requires: the model passed the model-name rule; an instant is canonical.
// Threading: the planner is pure; the searches run on the connection they are handed.
// Failure: SubgraphTooLarge; ModelNotRegistered, DimMismatch, Engine.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "search/search_records.h"

namespace korvane {
namespace sql {
class Connection;
}

namespace search {

inline constexpr uint64_t kCandidateIdBytes = 50;  // one id of the probe, held in memory
inline constexpr uint64_t kRowOverheadBytes = 54;  // one embedding row beyond its vector
inline constexpr size_t kExactRankingChunk = 500;  // ids bound per ranking statement

// The plan of invariant (1): candidate bytes C * 50 (SubgraphTooLarge when above
// `byte_budget`), k' = top_k, or when C and N are both non-zero min(max(N, top_k),
// max(top_k, floor(top_k * N / C))); a row costs vector_bytes + 54; post = C * 50 +
// k' * row, pre = C * 50 + C * row; PRE_FILTER_CTE when pre < post.
[[nodiscard]] Result<CostEstimate> plan_filtered_search(uint64_t byte_budget, uint64_t corpus_rows,
                                                        uint64_t vector_bytes, uint64_t top_k,
                                                        bool capped, uint64_t candidates);

// The top_k live candidates nearest `query`, scored exactly, 500 ids per statement; an
// id named more than once counts once. The dimension and the query's length are checked before any
// candidate is read.
[[nodiscard]] Result<std::vector<ScoredConcept>> exact_neighbourhood_search(
    const sql::Connection& conn, std::string_view model, std::span<const float> query,
    std::span<const std::string> candidates, std::optional<std::string_view> as_of_valid,
    uint64_t top_k);

struct FilteredQuery {
  std::string_view model;
  std::span<const float> query;
  uint64_t top_k = 0;
  uint64_t byte_budget = 0;
  std::optional<FilterStrategy> strategy;  // forces the choice
  std::optional<std::string_view> as_of_valid;
};

struct FilteredAnswer {
  std::vector<ScoredConcept> hits;
  CostEstimate plan;
};

// Steps after the probe: the dimension, the corpus size, the plan, then the strategy
// (invariant 2). `capped`: the probe hit its cap.
[[nodiscard]] Result<FilteredAnswer> search_filtered_over(const sql::Connection& conn,
                                                          const FilteredQuery& query,
                                                          std::span<const std::string> candidates,
                                                          bool capped);

}  // namespace search
}  // namespace korvane
