// The arithmetic of the searches, apart from any statement: how deep an arm fetches,
// the order every hit list is given, the decay of a hit by the age of what it matched,
// and the reciprocal-rank fusion of two ranked lists.
//
// Invariants:
//  (1) Every ordering here is total: equal scores, and scores that do not compare
//      (NaN, which ranks after every number), fall back to the concept id in byte
//      order, so a list never depends on the order its rows arrived in.
//  (2) Depths saturate instead of wrapping: a top_k near 2^64 asks for every row.
//  (3) Decay only moves a hit towards the worst score (a distance towards 2, a
//      negative BM25 rank towards 0); it never improves one.
// Pure functions; safe on any thread.
// Failure: InvalidTimestamp from decay when an instant or a stored valid_from is not a
// canonical timestamp.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "search/search_records.h"
#include "util/duration.h"

namespace korvane::search {

// The depth of an arm that decays its hits: max(5 * top_k, 50), saturating, so decay
// has candidates to re-order.
uint64_t fetch_depth(uint64_t top_k);
// The depth of each hybrid arm: `depth` when given (0 included), else fetch_depth.
uint64_t hybrid_depth(std::optional<uint64_t> depth, uint64_t top_k);

// Invariant (1) for a score where smaller is better: numbers ascending, NaN last,
// then the id.
bool ascending_before(double a_score, std::string_view a_id, double b_score, std::string_view b_id);

void sort_ascending(std::vector<ScoredConcept>& hits);
void sort_ascending(std::vector<RankedConcept>& hits);

// 2^-(age / half_life), the age being `instant` minus `valid_from` (zero when
// valid_from lies after the instant). Requires: half_life is not zero (the searches
// refuse it: a zero span would decay every hit not exactly as old as the instant to
// nothing). Failure: InvalidTimestamp (the instant first).
[[nodiscard]] Result<double> decay_factor(std::string_view instant, std::string_view valid_from,
                                          Duration half_life);

// A vector candidate whose concept's valid_from the decay needs.
struct DatedCandidate {
  std::string concept_id;
  float distance = 0;
  std::string valid_from;
};

// Each distance d turned into 2 - 2 * clamp((2 - d) / 2, 0, 1) * factor (32 bits),
// sorted (invariant 1), cut to top_k. Failure: the first decay_factor failure.
[[nodiscard]] Result<std::vector<ScoredConcept>> decay_vector_hits(std::vector<DatedCandidate> rows,
                                                                   std::string_view instant,
                                                                   Duration half_life,
                                                                   uint64_t top_k);

// A keyword candidate whose concept's valid_from the decay needs.
struct DatedRank {
  std::string concept_id;
  double rank = 0;
  std::string valid_from;
};

// Each negative rank multiplied by its factor (zero, positive and NaN ranks kept),
// sorted (invariant 1), cut to top_k. Failure: the first decay_factor failure.
[[nodiscard]] Result<std::vector<RankedConcept>> decay_keyword_hits(std::vector<DatedRank> rows,
                                                                    std::string_view instant,
                                                                    Duration half_life,
                                                                    uint64_t top_k);

// Reciprocal-rank fusion: the id at 1-based rank r of an arm adds 1 / (rrf_k + r) to
// its score (the vector arm's term first). Every id of either arm, each with both
// ranks, sorted by fused score descending, then by id (invariant 1); the first top_k.
std::vector<VectorHit> rrf_fuse(std::span<const std::string> vector_ids,
                                std::span<const std::string> keyword_ids, uint64_t rrf_k,
                                uint64_t top_k);

}  // namespace korvane::search
