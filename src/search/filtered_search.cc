// Filtered vector search after the probe (filtered_search.h).
#include "search/filtered_search.h"

#include <algorithm>
#include <limits>
#include <unordered_set>
#include <utility>

#include "search/ranking.h"
#include "search/searches.h"
#include "search/vector_search_sql.h"
#include "sql/connection.h"
#include "sql/engine_error.h"
#include "sql/statement.h"
#include "sql/statement_cache.h"
#include "util/enum_index.h"
#include "util/log.h"
#include "vector/embedding_blob.h"

namespace korvane::search {
namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
constexpr std::string_view kLogTarget = "korvane::search";

// Testing a for zero first keeps the division legal. With a = 2^63 and b = 3, kMax / a is 1, so
// the product is reported as kMax instead of wrapping to a small price.
uint64_t sat_mul(uint64_t a, uint64_t b) {
  if (a != 0 && b > kMax / a) return kMax;
  return a * b;
}

// The comparison is made by subtraction, which cannot wrap, before anything is added.
uint64_t sat_add(uint64_t a, uint64_t b) {
  return a > kMax - b ? kMax : a + b;
}

// floor(a * b / c) from the full 128-bit product, saturating.
uint64_t mul_div(uint64_t a, uint64_t b, uint64_t c) {
  // The product of two 64-bit values always fits in 128 bits, so only the quotient can overflow.
  // The caller must keep c from being zero.
  const unsigned __int128 q = static_cast<unsigned __int128>(a) * b / c;
  return q > kMax ? kMax : static_cast<uint64_t>(q);
}

}  // namespace

// Prices both strategies and picks the cheaper one. Both prices include the candidate ids, so
// short of saturation the choice comes down to candidates < k_prime, and a tie goes to the
// post-filter. With 10000 rows and top_k 10, 100 candidates give k' = 1000 and the pre-filter
// wins, while 400 candidates give k' = 250 and the post-filter wins.
Result<CostEstimate> plan_filtered_search(uint64_t byte_budget, uint64_t corpus_rows,
                                          uint64_t vector_bytes, uint64_t top_k, bool capped,
                                          uint64_t candidates) {
  const uint64_t candidate_bytes = sat_mul(candidates, kCandidateIdBytes);
  // Only the bytes of the candidate ids are held against the budget; the two prices below merely
  // choose the strategy.
  if (byte_budget < candidate_bytes) {
    return fail(errors::SubgraphTooLarge{candidate_bytes, byte_budget});
  }
  // With no candidates or an empty corpus there is no ratio to scale by, and k' stays top_k.
  uint64_t k_prime = top_k;
  if (candidates != 0 && corpus_rows != 0) {
    // Scales top_k by the inverse of the candidates' share of the corpus, so that about top_k of
    // the k' nearest rows should be candidates. The result never falls below top_k, even over a
    // smaller corpus: 5 rows, top_k 10 and 2 candidates give 25, cut to 10.
    k_prime = std::min(std::max(corpus_rows, top_k),
                       std::max(top_k, mul_div(top_k, corpus_rows, candidates)));
  }
  const uint64_t row_bytes = sat_add(vector_bytes, kRowOverheadBytes);
  CostEstimate plan;
  plan.candidates = candidates;
  plan.candidates_capped = capped;
  plan.k_prime = k_prime;
  plan.post_filter_bytes = sat_add(candidate_bytes, sat_mul(k_prime, row_bytes));
  plan.pre_filter_bytes = sat_add(candidate_bytes, sat_mul(candidates, row_bytes));
  plan.strategy = plan.pre_filter_bytes < plan.post_filter_bytes ? FilterStrategy::kPreFilterCte
                                                                 : FilterStrategy::kPostFilter;
  return plan;
}

// Ranks the candidates by distance in statements of at most kExactRankingChunk ids, then merges
// the partial results. Without candidates no statement runs and the answer is empty, but a bad
// model or query vector still fails first.
Result<std::vector<ScoredConcept>> exact_neighbourhood_search(
    const sql::Connection& conn, std::string_view model, std::span<const float> query,
    std::span<const std::string> candidates, std::optional<std::string_view> as_of_valid,
    uint64_t top_k) {
  auto dimension = model_dimension(conn, model);
  if (!dimension) return fail(std::move(dimension.error()));
  auto blob = embedding_blob(query, *dimension, model);
  if (!blob) return fail(std::move(blob.error()));
  // An id named twice would be scored twice when its two places fall in different
  // statements, and come back as two hits.
  std::vector<std::string_view> distinct;
  // These views point into the caller's strings, which must stay alive and unchanged until the
  // last chunk is bound. The order of first appearance is kept.
  distinct.reserve(candidates.size());
  {
    std::unordered_set<std::string_view> seen;
    seen.reserve(candidates.size());
    for (const std::string& id : candidates) {
      if (seen.insert(id).second) distinct.push_back(id);
    }
  }
  std::vector<ScoredConcept> hits;
  // The parameter is bound as a signed integer, so a larger top_k is capped rather than turned
  // negative. Each chunk gets the full limit, since all of the nearest may lie in one chunk.
  const int64_t limit = static_cast<int64_t>(
      std::min<uint64_t>(top_k, static_cast<uint64_t>(std::numeric_limits<int64_t>::max())));
  for (size_t start = 0; start < distinct.size(); start += kExactRankingChunk) {
    const auto chunk = std::span<const std::string_view>(distinct).subspan(
        start, std::min(kExactRankingChunk, distinct.size() - start));
    // The statement text depends on the chunk's size and on whether a date is given, so a shorter
    // last chunk uses a different text, and the date is bound only when the text was built for it.
    auto lease = conn.cached(exact_ranking_sql(model, chunk.size(), as_of_valid.has_value()));
    if (!lease) return fail(std::move(lease.error()));
    sql::Statement& stmt = **lease;
    if (auto b = stmt.bind_blob(index_of(ExactRankingParam::query), *blob); !b) {
      return fail(std::move(b.error()));
    }
    if (auto b = stmt.bind_int64(index_of(ExactRankingParam::limit), limit); !b) {
      return fail(std::move(b.error()));
    }
    if (as_of_valid) {
      if (auto b = stmt.bind_text(index_of(ExactRankingParam::as_of_valid), *as_of_valid); !b) {
        return fail(std::move(b.error()));
      }
    }
    for (size_t i = 0; i < chunk.size(); ++i) {
      // The ids take consecutive parameters starting at first_id: a chunk of three fills first_id,
      // first_id + 1 and first_id + 2.
      const int at = index_of(ExactRankingParam::first_id) + static_cast<int>(i);
      if (auto b = stmt.bind_text(at, chunk[i]); !b) return fail(std::move(b.error()));
    }
    for (;;) {
      auto has_row = stmt.step();
      if (!has_row) return fail(std::move(has_row.error()));
      if (!*has_row) break;
      const int id_col = index_of(ExactRankingColumn::concept_id);
      const int d_col = index_of(ExactRankingColumn::distance);
      if (stmt.column_type(id_col) != sql::ColumnType::Text) {
        return fail(sql::engine_other("a search read a concept id that is not text"));
      }
      // NULL is the engine's NaN (vector_sql.h).
      const double distance = stmt.column_is_null(d_col) ? std::numeric_limits<double>::quiet_NaN()
                                                         : stmt.column_double(d_col);
      hits.push_back({stmt.column_string(id_col), static_cast<float>(distance)});
    }
  }
  // The chunks were ranked separately, so their hits need one common order before the cut: three
  // chunks with top_k 10 may have gathered 30 hits.
  sort_ascending(hits);
  if (hits.size() > top_k) hits.resize(top_k);
  return hits;
}

// Plans the search from the corpus size and the candidate count, then runs one of two paths. The
// post-filter path returns early when its answer is settled; otherwise it falls through to the
// exact ranking, which the pre-filter path reaches directly.
Result<FilteredAnswer> search_filtered_over(const sql::Connection& conn, const FilteredQuery& q,
                                            std::span<const std::string> candidates, bool capped) {
  auto dimension = model_dimension(conn, q.model);
  if (!dimension) return fail(std::move(dimension.error()));
  auto corpus = embedding_count(conn, q.model);
  if (!corpus) return fail(std::move(corpus.error()));
  // A vector is priced at four bytes for each float component, so dimension 768 counts as 3072
  // bytes.
  auto plan = plan_filtered_search(q.byte_budget, *corpus, sat_mul(4, *dimension), q.top_k, capped,
                                   candidates.size());
  if (!plan) return fail(std::move(plan.error()));
  // A strategy set by the query replaces only the choice: the budget check has already been
  // applied, and k' and both prices stay as computed.
  if (q.strategy) plan->strategy = *q.strategy;
  const LogField plan_fields[] = {
      {"strategy", std::string(plan->strategy == FilterStrategy::kPostFilter ? "POST_FILTER"
                                                                             : "PRE_FILTER_CTE")},
      {"candidates", plan->candidates},
      {"capped", plan->candidates_capped},
      {"k_prime", plan->k_prime},
      {"post_filter_bytes", plan->post_filter_bytes},
      {"pre_filter_bytes", plan->pre_filter_bytes}};
  log(LogLevel::kDebug, kLogTarget, "filtered vector search plan", plan_fields);
  if (plan->strategy == FilterStrategy::kPostFilter) {
    auto blob = embedding_blob(q.query, *dimension, q.model);
    if (!blob) return fail(std::move(blob.error()));
    const std::unordered_set<std::string_view> in_neighbourhood(candidates.begin(),
                                                                candidates.end());
    // The walk looks up each row's concept until it has top_k, at most k' rows. A
    // neighbourhood no larger than that is cheaper to look up itself, through the
    // table's key: rows outside it then cost nothing.
    std::optional<std::unordered_set<int64_t>> rowids;
    // The set is declared outside this block because nearest_live receives a pointer to it. When
    // the neighbourhood is larger than k', that pointer is null and only the id set limits the
    // hits.
    if (candidates.size() <= plan->k_prime) {
      auto found = embedding_rowids(conn, q.model, candidates);
      if (!found) return fail(std::move(found.error()));
      rowids = std::move(*found);
    }
    bool unsettled = false;
    auto nearest = nearest_live(conn, NearestLiveQuery{.model = q.model,
                                                       .query_blob = *blob,
                                                       .want = q.top_k,
                                                       .first_k = plan->k_prime,
                                                       .as_of_valid = q.as_of_valid,
                                                       .within = &in_neighbourhood,
                                                       .within_rowids = rowids ? &*rowids : nullptr,
                                                       .grow = false,
                                                       .unsettled = &unsettled});
    if (!nearest) return fail(std::move(nearest.error()));
    // A settled answer is final even with fewer than top_k hits; being short is not in itself a
    // reason to rank again.
    if (!unsettled) {
      std::vector<ScoredConcept> hits;
      hits.reserve(nearest->size());
      for (DatedCandidate& row : *nearest)
        hits.push_back({std::move(row.concept_id), row.distance});
      return FilteredAnswer{std::move(hits), *plan};
    }
    // All k' rows came back and the answer is still open: the neighbourhood, already
    // priced, is ranked exactly once (invariant 2) rather than the index scanned again.
    const LogField open_fields[] = {{"got", static_cast<uint64_t>(nearest->size())},
                                    {"want", q.top_k},
                                    {"k_prime", plan->k_prime}};
    log(LogLevel::kDebug, kLogTarget,
        nearest->size() < q.top_k
            ? "post-filter saturated and short; escalating to PreFilterCTE"
            : "post-filter saturated at a tie with its last hit; escalating to PreFilterCTE",
        open_fields);
  }
  // After an escalation, the hits of the post-filter are dropped and the whole neighbourhood is
  // ranked afresh, while the returned plan still names the post-filter.
  auto exact =
      exact_neighbourhood_search(conn, q.model, q.query, candidates, q.as_of_valid, q.top_k);
  if (!exact) return fail(std::move(exact.error()));
  return FilteredAnswer{std::move(*exact), *plan};
}

}  // namespace korvane::search
