// The values the searches hand back: a scored concept of vector search, a ranked
// concept of keyword search, the hit of the hybrid and filtered searches, and the plan
// of a filtered search with its two strategies.
//
// Scores never mix scales: a vector score is a cosine distance (0 identical, 2
// opposite; smaller is nearer), a keyword rank is the full-text engine's BM25 value
// (negative, more negative is better), and a hybrid score is a reciprocal-rank sum
// (larger is better). Every list that compares scores orders equal scores, and scores
// that do not compare (NaN), by concept id ascending in byte order.
// Plain values; thread-compatible.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korvane {

// The rrf_k of hybrid search when a caller names none: large enough that the first few
// places of one arm do not drown a concept both arms found a little further down.
inline constexpr uint64_t kRrfK = 60;

// One hit of vector search: the concept and its cosine distance as a 32-bit float
// (after decay, when a half-life was given).
struct ScoredConcept {
  std::string concept_id;
  float score = 0;

  friend bool operator==(const ScoredConcept&, const ScoredConcept&) = default;
};

// One hit of keyword search: the concept and its BM25 rank (after decay, when a
// half-life was given).
struct RankedConcept {
  std::string concept_id;
  double rank = 0;

  friend bool operator==(const RankedConcept&, const RankedConcept&) = default;
};

// One hit as callers see it. From vector and filtered search: `score` is the distance
// widened, both ranks none. From hybrid search: `score` is the fused score and each
// rank the concept's 1-based place in that arm's list, none where the arm missed it.
struct VectorHit {
  std::string concept_id;
  double score = 0;
  std::optional<uint64_t> vector_rank;
  std::optional<uint64_t> keyword_rank;

  friend bool operator==(const VectorHit&, const VectorHit&) = default;
};

// How a filtered search combines its neighbourhood with the vector index. The numbers
// are the ones Python sees as int(member); never renumber.
enum class FilterStrategy : uint8_t {
  kPostFilter = 0,    // ask the index for k' nearest, keep those in the neighbourhood
  kPreFilterCte = 1,  // score every candidate of the neighbourhood exactly
};

// The plan of one filtered search: what was chosen (or forced) and the estimates
// behind the choice, so a caller can hold the estimate against what the query cost.
struct CostEstimate {
  FilterStrategy strategy = FilterStrategy::kPreFilterCte;
  uint64_t candidates = 0;         // ids the neighbourhood probe returned
  bool candidates_capped = false;  // the probe hit its cap: `candidates` is a lower bound
  uint64_t post_filter_bytes = 0;  // estimated bytes of kPostFilter
  uint64_t pre_filter_bytes = 0;   // estimated bytes of kPreFilterCte
  uint64_t k_prime = 0;            // how many nearest kPostFilter asks the index for

  friend bool operator==(const CostEstimate&, const CostEstimate&) = default;
};

// The byte budget and probe cap of a filtered search when a caller names none: 64 MiB
// of candidate ids is far beyond any neighbourhood worth ranking exactly, and a probe
// of 10,000 walk rows costs a few milliseconds.
inline constexpr uint64_t kFilterByteBudget = uint64_t{64} << 20;
inline constexpr uint64_t kFilterProbeCap = 10000;

// The knobs of a filtered search beside its query and neighbourhood.
struct FilteredSearchOptions {
  uint64_t top_k = 10;
  uint64_t byte_budget = kFilterByteBudget;  // refused when the candidates' ids exceed it
  uint64_t probe_cap = kFilterProbeCap;      // the ceiling on the probe's walk rows
  std::optional<FilterStrategy> strategy;    // forces the plan; the numbers stay as priced
};

// The answer of a filtered search: its hits, ascending by distance, and its plan.
struct FilteredHits {
  std::vector<ScoredConcept> hits;
  CostEstimate plan;
};

}  // namespace korvane
