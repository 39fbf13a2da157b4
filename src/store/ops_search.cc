// The searches of the handle (search/searches.h): the model-name rule and the instant
// checked on the calling thread, then one read transaction on a pooled reader.
#include <optional>
#include <string>
#include <utility>

#include "database.h"
#include "search/searches.h"
#include "store/database_impl.h"
#include "store/validation.h"
#include "util/timestamp.h"

namespace korvane {
namespace {

// The instant as canonical text: a shorter form bound as it is would compare as text
// against every stored instant and answer for some other moment.
Result<std::optional<std::string>> canonical_instant(std::optional<std::string_view> instant) {
  if (!instant) return std::optional<std::string>();
  if (auto parsed = parse_timestamp(*instant); !parsed) return fail(std::move(parsed.error()));
  auto canonical = canonicalize_timestamp(*instant);
  if (!canonical) return fail(std::move(canonical.error()));
  return std::optional<std::string>(std::move(*canonical));
}

std::optional<std::string_view> view_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

}  // namespace

Result<std::vector<ScoredConcept>> Database::search_vector(
    std::string_view model, std::span<const float> query, uint64_t top_k,
    std::optional<std::string_view> as_of_valid, std::optional<Duration> half_life) const {
  if (top_k == 0) return std::vector<ScoredConcept>();
  if (auto valid = validate_model_name(model); !valid) return fail(std::move(valid.error()));
  auto instant = canonical_instant(as_of_valid);
  if (!instant) return fail(std::move(instant.error()));
  if (auto checked = search::check_half_life(view_of(*instant), half_life); !checked) {
    return fail(std::move(checked.error()));
  }
  return impl_->readers->read([&](const sql::Connection& conn) {
    return search::search_vector(
        conn, search::VectorQuery{model, query, top_k, view_of(*instant), half_life});
  });
}

Result<std::vector<RankedConcept>> Database::keyword_search(
    std::string_view query, uint64_t top_k, std::optional<std::string_view> as_of_valid,
    std::optional<Duration> half_life) const {
  if (top_k == 0) return std::vector<RankedConcept>();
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

}  // namespace korvane
