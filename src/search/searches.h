// Vector, keyword and hybrid search, each run on the connection it is handed (the
// handle runs them on a pooled reader inside one read transaction, so every statement
// of one search sees one snapshot). Keyword search's body is keyword_search.cc's, the
// others' searches.cc's.
//
// Vector search asks the model's vector index (vector_top_k) for the k nearest rows
// (rowids and distances only), then walks them nearest first, looking up each row's
// concept and its liveness (not retired; valid at the instant when one is given) with
// one keyed statement each, and stops at the first row farther than the wanted-th
// live hit: rows past it cannot change the answer, and rows as far as it are still
// read, since one of them could hold a smaller id. When the k rows run out first it
// asks again with k doubled, up to the table's row count (read at most once), and
// carries on from the row it reached (the index's order is total, so the longer list
// starts with the shorter one). So the answer is the exact one, the top_k live
// concepts in the order of ranking.h, and a search looks up about as many rows as it
// needs, whatever k it asked the index for.
//
// Keyword search pays the engine's bm25 for every match whatever it keeps, so it spares
// the rest: it reads the matches' rowids and ranks alone, keeps the best few by rank
// (every match tied with the last of them too), and looks up only their concepts, best
// first, until the wanted live ones are settled. Matches left out rank behind all kept
// ones, so that is the exact answer; when the kept ones hold too few live concepts the
// engine's ordered join of every match answers instead (keyword_sql.h).
//
// Invariants:
//  (1) A top_k of 0 answers an empty list before anything is checked or read.
//  (2) A half-life is refused without an instant (HalfLifeWithoutInstant: age is
//      measured from the instant, never from the present) and when it is zero (a zero
//      span would score every hit not exactly as old as the instant as the farthest
//      possible); both before anything is read.
//  (3) An unregistered model is an error, never an empty answer, also for hybrid
//      search, whose keyword arm alone could have answered.
// Requires: the model passed the model-name rule; an instant is canonical.
// Threading: as the connection.
// Failure: HalfLifeWithoutInstant; Engine (also for a zero half-life, and a full-text
// syntax error in a raw keyword query); ModelNotRegistered; DimMismatch;
// InvalidTimestamp (a stored valid_from that decay cannot read).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "error.h"
#include "search/ranking.h"
#include "search/search_records.h"
#include "util/duration.h"

namespace korvane {
namespace sql {
class Connection;
}

namespace search {

// Invariant (2).
[[nodiscard]] Status check_half_life(std::optional<std::string_view> as_of_valid,
                                     std::optional<Duration> half_life);

// The dimension the model declares. Failure: ModelNotRegistered, Engine.
[[nodiscard]] Result<uint64_t> model_dimension(const sql::Connection& conn, std::string_view model);

// The rows of the model's table. Failure: Engine.
[[nodiscard]] Result<uint64_t> embedding_count(const sql::Connection& conn, std::string_view model);

// The walk described above, for the vector search and the filtered search's
// post-filter: the `want` nearest live concepts (restricted to `within` when given),
// ordered by ranking.h, each with its valid_from when `dated`. The index is asked for
// max(first_k, want) rows first.
struct NearestLiveQuery {
  std::string_view model;
  std::span<const uint8_t> query_blob;  // checked against the model's dimension
  uint64_t want = 0;
  uint64_t first_k = 0;
  std::optional<std::string_view> as_of_valid;
  bool dated = false;
  const std::unordered_set<std::string_view>* within = nullptr;  // none: every concept
  // The embedding rows of `within`, when the caller has them: a row outside is passed
  // over without looking up its concept.
  const std::unordered_set<int64_t>* within_rowids = nullptr;
  bool grow = true;  // an unsettled pass asks the index again, k doubled; else one pass
  // When given: whether the last pass got all k rows it asked for without reaching a
  // row past the want-th kept one, so a row the index has not yet yielded may belong
  // to the answer (it is short, or a later row could tie with its last).
  bool* unsettled = nullptr;
};
[[nodiscard]] Result<std::vector<DatedCandidate>> nearest_live(const sql::Connection& conn,
                                                               const NearestLiveQuery& query);

// The embedding rowids of `concepts` (those without an embedding have none), one keyed
// lookup each. Failure: Engine.
[[nodiscard]] Result<std::unordered_set<int64_t>> embedding_rowids(
    const sql::Connection& conn, std::string_view model, std::span<const std::string> concepts);

struct VectorQuery {
  std::string_view model;
  std::span<const float> query;
  uint64_t top_k = 0;
  std::optional<std::string_view> as_of_valid;
  std::optional<Duration> half_life;
};

// The top_k live concepts nearest `query`, ascending. With a half-life, the
// fetch_depth nearest decayed, re-sorted and cut to top_k.
[[nodiscard]] Result<std::vector<ScoredConcept>> search_vector(const sql::Connection& conn,
                                                               const VectorQuery& query);

struct KeywordQuery {
  std::string_view expression;  // bound to MATCH unchanged
  uint64_t top_k = 0;
  std::optional<std::string_view> as_of_valid;
  std::optional<Duration> half_life;
};

// The top_k live concepts matching `expression`, best (most negative bm25) first. An
// expression of only white space answers an empty list without a statement.
[[nodiscard]] Result<std::vector<RankedConcept>> keyword_search(const sql::Connection& conn,
                                                                const KeywordQuery& query);

// At most this many rowids in one look-up statement of a keyword search: the engine
// parses the whole list before the first seek, so a tie of millions is looked up in
// slices of bounded memory.
inline constexpr size_t kKeywordMostPerLookup = 4096;

// keyword_search with its look-up lists cut every `most_per_lookup` rowids (at least
// 1) instead of kKeywordMostPerLookup: the tests' seam, so that a small store crosses
// the cut. The answer is the same at every size.
[[nodiscard]] Result<std::vector<RankedConcept>> TEST_keyword_search_sliced(
    const sql::Connection& conn, const KeywordQuery& query, size_t most_per_lookup);

struct HybridQuery {
  std::string_view model;
  std::string_view query_text;  // sanitised here unless `raw`
  std::span<const float> query_vector;
  uint64_t top_k = 0;
  std::optional<uint64_t> depth;  // none: fetch_depth(top_k)
  uint64_t rrf_k = kRrfK;
  bool raw = false;
  std::optional<std::string_view> as_of_valid;
  std::optional<Duration> half_life;
};

// Both arms to the depth, vector arm first (its error is the answer, and the keyword
// arm does not run), fused by reciprocal rank (ranking.h).
[[nodiscard]] Result<std::vector<VectorHit>> hybrid_search(const sql::Connection& conn,
                                                           const HybridQuery& query);

}  // namespace search
}  // namespace korvane
