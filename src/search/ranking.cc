// The searches' arithmetic (ranking.h).
#include "search/ranking.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <unordered_map>
#include <utility>

#include "util/timestamp.h"

namespace korvane::search {
namespace {

// Holds the arithmetic behind the order of hits: how deep to fetch, how age weakens a score, and
// how two ranked lists merge. Decay can lift a fresh row over an older, better match, so the decay
// functions rescale every row they are given, sort again and only then cut to top_k. All sorting
// goes through `ascending_before`, where lower is better; fused scores, where larger is better,
// are negated for it. Nothing is kept between calls, and one timestamp that fails to parse fails
// the whole decay.
constexpr uint64_t kMinFetchDepth = 50;
constexpr uint64_t kFetchFactor = 5;

double seconds_of(Duration span) {
  return static_cast<double>(span.secs) + static_cast<double>(span.nanos) / 1e9;
}

}  // namespace

// Five times top_k but at least 50: 3 gives 50, 20 gives 100. The division tests for overflow
// before multiplying, so a huge top_k saturates instead of wrapping to a small depth.
uint64_t fetch_depth(uint64_t top_k) {
  const uint64_t scaled = top_k > std::numeric_limits<uint64_t>::max() / kFetchFactor
                              ? std::numeric_limits<uint64_t>::max()
                              : top_k * kFetchFactor;
  return std::max(scaled, kMinFetchDepth);
}

// A given depth is taken as it is, even 0 or one below top_k.
uint64_t hybrid_depth(std::optional<uint64_t> depth, uint64_t top_k) {
  return depth ? *depth : fetch_depth(top_k);
}

bool ascending_before(double a_score, std::string_view a_id, double b_score,
                      std::string_view b_id) {
  const bool a_nan = std::isnan(a_score);
  const bool b_nan = std::isnan(b_score);
  // With exactly one NaN, the number comes first. A plain < on NaN would break the strict weak
  // ordering std::sort requires; two NaNs fall through to the id.
  if (a_nan != b_nan) return b_nan;
  if (!a_nan && a_score != b_score) return a_score < b_score;
  return a_id < b_id;  // std::string_view compares bytes as unsigned char
}

void sort_ascending(std::vector<ScoredConcept>& hits) {
  std::sort(hits.begin(), hits.end(), [](const ScoredConcept& a, const ScoredConcept& b) {
    return ascending_before(a.score, a.concept_id, b.score, b.concept_id);
  });
}

void sort_ascending(std::vector<RankedConcept>& hits) {
  std::sort(hits.begin(), hits.end(), [](const RankedConcept& a, const RankedConcept& b) {
    return ascending_before(a.rank, a.concept_id, b.rank, b.concept_id);
  });
}

Result<double> decay_factor(std::string_view instant, std::string_view valid_from,
                            Duration half_life) {
  auto at = parse_timestamp(instant);
  if (!at) return fail(std::move(at.error()));
  auto from = parse_timestamp(valid_from);
  if (!from) return fail(std::move(from.error()));
  // A valid_from later than the instant counts as age 0, so a future start earns no boost.
  const int64_t age_micros = std::max<int64_t>(0, at->micros - from->micros);
  const double age = static_cast<double>(age_micros) / 1e6;
  const double span = seconds_of(half_life);
  // Dividing by a zero span would make age 0 a NaN; here age 0 keeps the full score and any
  // greater age loses it.
  if (span == 0) return age_micros == 0 ? 1.0 : 0.0;
  return std::exp2(-(age / span));
}

Result<std::vector<ScoredConcept>> decay_vector_hits(std::vector<DatedCandidate> rows,
                                                     std::string_view instant, Duration half_life,
                                                     uint64_t top_k) {
  std::vector<ScoredConcept> hits;
  hits.reserve(rows.size());
  for (DatedCandidate& row : rows) {
    auto factor = decay_factor(instant, row.valid_from, half_life);
    if (!factor) return fail(std::move(factor.error()));
    // Distance 0 maps to similarity 1 and distance 2 to 0. Decay shrinks the similarity, which
    // pushes the distance up: 0.4 gives 0.8, and a factor of 0.5 then scores 1.2.
    const double similarity = std::clamp((2.0 - static_cast<double>(row.distance)) * 0.5, 0.0, 1.0);
    // A NaN distance stays NaN (clamp passes it through) and ranks last.
    const double score = 2.0 - 2.0 * similarity * *factor;
    hits.push_back({std::move(row.concept_id), static_cast<float>(score)});
  }
  sort_ascending(hits);
  if (hits.size() > top_k) hits.resize(top_k);
  return hits;
}

Result<std::vector<RankedConcept>> decay_keyword_hits(std::vector<DatedRank> rows,
                                                      std::string_view instant, Duration half_life,
                                                      uint64_t top_k) {
  std::vector<RankedConcept> hits;
  hits.reserve(rows.size());
  for (DatedRank& row : rows) {
    auto factor = decay_factor(instant, row.valid_from, half_life);
    if (!factor) return fail(std::move(factor.error()));
    // A lower rank is better, so moving a negative one towards 0 weakens it: -4 at 0.5 becomes -2.
    // Shrinking a positive rank would improve it, so it stays.
    const double rank = row.rank < 0 ? row.rank * *factor : row.rank;
    hits.push_back({std::move(row.concept_id), rank});
  }
  sort_ascending(hits);
  if (hits.size() > top_k) hits.resize(top_k);
  return hits;
}

std::vector<VectorHit> rrf_fuse(std::span<const std::string> vector_ids,
                                std::span<const std::string> keyword_ids, uint64_t rrf_k,
                                uint64_t top_k) {
  // Keys view the callers' strings, not the copies in `fused`, which move as it is sorted. The
  // indexes hold because sorting waits until both lists are added.
  std::unordered_map<std::string_view, size_t> slot;  // id -> index in `fused`
  std::vector<VectorHit> fused;
  fused.reserve(vector_ids.size() + keyword_ids.size());
  auto add = [&](std::span<const std::string> ids, bool vector_arm) {
    for (size_t i = 0; i < ids.size(); ++i) {
      const uint64_t rank = i + 1;
      // rrf_k + rank in 64 bits, saturating, then as a double: the term 1 / (k + rank).
      const uint64_t denominator = rrf_k > std::numeric_limits<uint64_t>::max() - rank
                                       ? std::numeric_limits<uint64_t>::max()
                                       : rrf_k + rank;
      const double term = 1.0 / static_cast<double>(denominator);
      auto [it, inserted] = slot.try_emplace(ids[i], fused.size());
      if (inserted) fused.push_back(VectorHit{ids[i], 0.0, std::nullopt, std::nullopt});
      VectorHit& hit = fused[it->second];
      // An id in both lists collects a term from each: with rrf_k 60, places 1 and 3 give 1/61 +
      // 1/63, about 0.0323.
      hit.score += term;
      // An arm lists an id once; should it repeat, its first (best) place stands.
      std::optional<uint64_t>& place = vector_arm ? hit.vector_rank : hit.keyword_rank;
      if (!place) place = rank;
    }
  };
  add(vector_ids, true);
  add(keyword_ids, false);
  std::sort(fused.begin(), fused.end(), [](const VectorHit& a, const VectorHit& b) {
    // Larger first: negate, then the ascending order of invariant (1).
    return ascending_before(-a.score, a.concept_id, -b.score, b.concept_id);
  });
  if (fused.size() > top_k) fused.resize(top_k);
  return fused;
}

}  // namespace korvane::search
