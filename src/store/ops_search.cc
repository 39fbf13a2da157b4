// The searches of the handle (search/searches.h, search/filtered_search.h): the
// model-name rule and the instants checked on the calling thread, then one read
// transaction on a pooled reader.
#include <optional>
#include <string>
#include <utility>

#include "database.h"
#include "graph/traversals.h"
#include "search/filtered_search.h"
#include "search/searches.h"
#include "store/database_impl.h"
#include "store/validation.h"
#include "util/optional_view.h"
#include "util/timestamp.h"
#include "util/utf8.h"

namespace korvane {
namespace {

// The instant as canonical text: a shorter form bound as it is would compare as text
// against every stored instant and answer for some other moment.
Result<std::optional<std::string>> canonical_instant(std::optional<std::string_view> instant) {
  // An absent instant is a success holding an empty optional, not an error. Callers therefore test
  // the outer Result first and only then pass the inner optional on.
  if (!instant) return std::optional<std::string>();
  // The parse is run only for its verdict and its value is dropped: canonicalising alone can
  // accept a text that is no real date, such as month 13 or hour 99.
  if (auto parsed = parse_timestamp(*instant); !parsed) return fail(std::move(parsed.error()));
  auto canonical = canonicalize_timestamp(*instant);
  if (!canonical) return fail(std::move(canonical.error()));
  return std::optional<std::string>(std::move(*canonical));
}

}  // namespace

// Each check that can refuse the call runs before a reader is checked out, so a bad argument never
// waits for a free connection or opens a transaction.
Result<std::vector<ScoredConcept>> Database::search_vector(
    std::string_view model, std::span<const float> query, uint64_t top_k,
    std::optional<std::string_view> as_of_valid, std::optional<Duration> half_life) const {
  // Asking for nothing succeeds before anything is judged: with top_k 0 even a malformed model
  // name or instant yields an empty list, not an error.
  if (top_k == 0) return std::vector<ScoredConcept>();
  if (auto valid = validate_model_name(model); !valid) return fail(std::move(valid.error()));
  auto instant = canonical_instant(as_of_valid);
  if (!instant) return fail(std::move(instant.error()));
  // The half-life is judged together with the instant, so this has to follow the canonicalisation.
  if (auto checked = search::check_half_life(view_of(*instant), half_life); !checked) {
    return fail(std::move(checked.error()));
  }
  return impl_->readers->read([&](const sql::Connection& conn) {
    // The query struct takes a view of `instant`, a local of this call; that holds because the
    // read runs the body and finishes before the method returns.
    return search::search_vector(
        conn, search::VectorQuery{model, query, top_k, view_of(*instant), half_life});
  });
}

Result<std::vector<RankedConcept>> Database::keyword_search(
    std::string_view query, uint64_t top_k, std::optional<std::string_view> as_of_valid,
    std::optional<Duration> half_life) const {
  if (top_k == 0) return std::vector<RankedConcept>();
  // A query with no words asks nothing, so nothing else about the call is judged.
  if (trim_unicode_white_space(query).empty()) return std::vector<RankedConcept>();
  auto instant = canonical_instant(as_of_valid);
  if (!instant) return fail(std::move(instant.error()));
  if (auto checked = search::check_half_life(view_of(*instant), half_life); !checked) {
    return fail(std::move(checked.error()));
  }
  return impl_->readers->read([&](const sql::Connection& conn) {
    return search::keyword_search(conn,
                                  search::KeywordQuery{query, top_k, view_of(*instant), half_life});
  });
}

// A query_text without words does not end the call here as it does in keyword_search, since the
// vector may still ask something. The depth, rrf_k and raw settings are handed on as given.
Result<std::vector<VectorHit>> Database::hybrid_search(
    std::string_view model, std::string_view query_text, std::span<const float> query_vector,
    uint64_t top_k, std::optional<uint64_t> depth, uint64_t rrf_k, bool raw,
    std::optional<std::string_view> as_of_valid, std::optional<Duration> half_life) const {
  if (top_k == 0) return std::vector<VectorHit>();
  if (auto valid = validate_model_name(model); !valid) return fail(std::move(valid.error()));
  auto instant = canonical_instant(as_of_valid);
  if (!instant) return fail(std::move(instant.error()));
  return impl_->readers->read([&](const sql::Connection& conn) {
    return search::hybrid_search(
        conn, search::HybridQuery{model, query_text, query_vector, top_k, depth, rrf_k, raw,
                                  view_of(*instant), half_life});
  });
}

// Walks the graph from the caller's builder to collect candidate ids, then ranks only those
// against the query vector. An empty keep_going counts as a yes at each poll, so such a walk is
// never stopped by the caller.
Result<FilteredHits> Database::search_filtered(std::string_view model, std::span<const float> query,
                                               const TraversalBuilder& neighbourhood,
                                               std::string_view now,
                                               const FilteredSearchOptions& options,
                                               const KeepGoing& keep_going) const {
  if (options.top_k == 0) return FilteredHits{{}, CostEstimate{}};
  if (auto valid = validate_model_name(model); !valid) return fail(std::move(valid.error()));
  // The caller's builder is const and may be reused, so the changes below are made on a copy.
  TraversalBuilder probe = neighbourhood;
  // The valid instant comes from the neighbourhood, and the same canonical text bounds both the
  // walk and the ranking.
  auto instant = canonical_instant(neighbourhood.as_of_valid);
  if (!instant) return fail(std::move(instant.error()));
  probe.as_of_valid = *instant;
  // `now` is always present, so a success here holds a value and the double dereference below is
  // sound.
  auto canonical_now = canonical_instant(now);
  if (!canonical_now) return fail(std::move(canonical_now.error()));
  // A recorded instant, attribute mode or limit set on the caller's builder has no effect here.
  // The walk is bounded by probe_cap, while top_k goes only to the ranking.
  probe.as_of_recorded.reset();
  probe.attribute_mode.reset();
  probe.limit = options.probe_cap;
  // The return type is spelled out because the body returns both failures and hits, from which a
  // lambda cannot deduce one type.
  return impl_->readers->read([&](const sql::Connection& conn) -> Result<FilteredHits> {
    // The probe and the ranking share this read transaction: a concept the walk reached
    // is scored against the same rows, whatever commits meanwhile.
    auto candidates = graph::traverse_ids(conn, probe, **canonical_now,
                                          [&] { return !keep_going || keep_going(); });
    if (!candidates) return fail(std::move(candidates.error()));
    // The last argument tells the ranking whether the walk ended as Truncated, in which case the
    // ids may be only part of the neighbourhood.
    auto answer = search::search_filtered_over(
        conn,
        search::FilteredQuery{model, query, options.top_k, options.byte_budget, options.strategy,
                              view_of(*instant)},
        candidates->ids, candidates->outcome == WalkOutcome::Truncated);
    if (!answer) return fail(std::move(answer.error()));
    return FilteredHits{std::move(answer->hits), answer->plan};
  });
}

}  // namespace korvane
