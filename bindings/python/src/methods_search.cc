// The search methods of the Database class (search_vector, keyword_search,
// hybrid_search). Each has the shape methods.h describes: a model argument goes through
// the model-name rule as soon as it is a str, then the query vector, the instant and the
// half-life are converted, in that order, before the one guarded call.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "convert/arguments.h"
#include "convert/durations.h"
#include "convert/embeddings.h"
#include "convert/model_names.h"
#include "convert/texts.h"
#include "convert/timestamps.h"
#include "methods.h"
#include "registry.h"
#include "search/fts_query.h"
#include "values_search.h"

namespace korvane::python {
namespace {

std::optional<std::string> optional_instant(py::handle value) {
  if (!value || value.is_none()) return std::nullopt;
  return coerce_timestamp(value);
}

std::optional<std::string_view> view_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

py::list hit_list(std::vector<VectorHit> hits) {
  py::list out(hits.size());
  for (size_t i = 0; i < hits.size(); ++i) {
    out[i] = create_vector_hit_object(std::move(hits[i]));
  }
  return out;
}

// ---- search_vector ----

constexpr auto kSearchVector =
    method_signature("search_vector", param("model"), param("query"), keyword_only("top_k", "10"),
                     keyword_only("as_of_valid", "None"), keyword_only("half_life", "None"));
constexpr std::string_view kSearchVectorDoc =
    "The `top_k` concepts whose vectors of `model` lie nearest `query` by cosine distance, "
    "as VectorHits with ascending `score` (smaller is nearer); equal scores by concept id. "
    "Goes through the model's vector index rather than sorting the table, and still answers "
    "exactly: retired concepts (and, with `as_of_valid`, concepts not valid then) are left "
    "out and the index is asked again for more. `query` is a sequence of numbers or packed "
    "little-endian float32 bytes of the model's dimension (else DimMismatchError). "
    "`half_life` (a timedelta or seconds, positive) decays each hit by the age of its "
    "concept at `as_of_valid`, which it requires (HalfLifeWithoutInstantError): age is "
    "never measured from the present.";

py::object search_vector(PyDatabase& self, const py::args& args, const py::kwargs& kwargs) {
  const auto a = bind<kSearchVector>(args, kwargs);
  std::string model = a.str("model");
  const uint64_t top_k = a.given("top_k") ? arg_uint64(a.arg("top_k")) : 10;
  model = validate_model_arg(std::move(model));
  const std::vector<float> query = coerce_embedding(a.get("query"));
  const std::optional<std::string> as_of_valid = optional_instant(a.get("as_of_valid"));
  const std::optional<Duration> half_life = parse_half_life(a.get("half_life"));
  auto hits = unwrap_call(self.with_handle([&](Database& db) {
    return db.search_vector(model, query, top_k, view_of(as_of_valid), half_life);
  }));
  py::list out(hits.size());
  for (size_t i = 0; i < hits.size(); ++i) {
    out[i] = create_vector_hit_object(
        VectorHit{std::move(hits[i].concept_id), hits[i].score, std::nullopt, std::nullopt});
  }
  return out;
}

// ---- keyword_search ----

constexpr auto kKeywordSearch = method_signature(
    "keyword_search", param("query"), keyword_only("top_k", "10"), keyword_only("raw", "False"),
    keyword_only("as_of_valid", "None"), keyword_only("half_life", "None"));
constexpr std::string_view kKeywordSearchDoc =
    "The `top_k` concepts whose title or content matches `query`, as (concept_id, rank) "
    "tuples: the full-text engine's BM25 rank, negative and larger in magnitude for a "
    "better match, so the list ascends best first; equal ranks by concept id. Retired "
    "concepts are left out, and with `as_of_valid` concepts not valid then. Unless `raw` "
    "is set, only the runs of letters and digits of `query` are searched (each as a quoted "
    "word, all of them required), so punctuation, quotes, operators and column filters in "
    "untrusted text are never syntax; with `raw` the text is a full-text expression and a "
    "malformed one raises EngineError. `half_life` as for search_vector.";

py::object keyword_search(PyDatabase& self, const py::args& args, const py::kwargs& kwargs) {
  const auto a = bind<kKeywordSearch>(args, kwargs);
  const std::string query = a.str("query");
  const uint64_t top_k = a.given("top_k") ? arg_uint64(a.arg("top_k")) : 10;
  const bool raw = a.given("raw") && a.boolean("raw");
  const std::string expression = raw ? query : search::fts_query_from_text(query);
  const std::optional<std::string> as_of_valid = optional_instant(a.get("as_of_valid"));
  const std::optional<Duration> half_life = parse_half_life(a.get("half_life"));
  auto hits = unwrap_call(self.with_handle([&](Database& db) {
    return db.keyword_search(expression, top_k, view_of(as_of_valid), half_life);
  }));
  py::list out(hits.size());
  for (size_t i = 0; i < hits.size(); ++i) {
    out[i] = py::make_tuple(py_text(hits[i].concept_id), hits[i].rank);
  }
  return out;
}

// ---- hybrid_search ----

constexpr auto kHybridSearch =
    method_signature("hybrid_search", param("model"), param("query_text"), param("query_vector"),
                     keyword_only("top_k", "10"), keyword_only("depth", "None"),
                     keyword_only("rrf_k", "None"), keyword_only("raw", "False"),
                     keyword_only("as_of_valid", "None"), keyword_only("half_life", "None"));
constexpr std::string_view kHybridSearchDoc =
    "A vector search for `query_vector` and a keyword search for `query_text` (sanitised as "
    "keyword_search does unless `raw`), each `depth` deep (default max(5 * top_k, 50)), "
    "fused by reciprocal rank: a concept scores 1 / (rrf_k + rank) for each arm that found "
    "it (rrf_k defaults to RRF_K). Returns the first `top_k` VectorHits by descending "
    "`score` (larger is better; equal scores by concept id), each with its `vector_rank` "
    "and `keyword_rank` (None where that arm missed it). Only places count, never the two "
    "arms' incomparable scores. An unregistered model raises ModelNotRegisteredError rather "
    "than falling back to the keyword arm.";

py::object hybrid_search(PyDatabase& self, const py::args& args, const py::kwargs& kwargs) {
  const auto a = bind<kHybridSearch>(args, kwargs);
  std::string model = a.str("model");
  const std::string query_text = a.str("query_text");
  const uint64_t top_k = a.given("top_k") ? arg_uint64(a.arg("top_k")) : 10;
  const std::optional<uint64_t> depth = a.optional("depth", arg_uint64);
  const uint64_t rrf_k = a.optional("rrf_k", arg_uint64).value_or(kRrfK);
  const bool raw = a.given("raw") && a.boolean("raw");
  model = validate_model_arg(std::move(model));
  const std::vector<float> query_vector = coerce_embedding(a.get("query_vector"));
  const std::optional<std::string> as_of_valid = optional_instant(a.get("as_of_valid"));
  const std::optional<Duration> half_life = parse_half_life(a.get("half_life"));
  return hit_list(unwrap_call(self.with_handle([&](Database& db) {
    return db.hybrid_search(model, query_text, query_vector, top_k, depth, rrf_k, raw,
                            view_of(as_of_valid), half_life);
  })));
}

}  // namespace

void def_search_methods(DatabaseClass& cls) {
  def_method(cls, kSearchVector, &search_vector, kSearchVectorDoc);
  def_method(cls, kKeywordSearch, &keyword_search, kKeywordSearchDoc);
  def_method(cls, kHybridSearch, &hybrid_search, kHybridSearchDoc);
}

}  // namespace korvane::python
