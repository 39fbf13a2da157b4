// The search methods of the Database class (search_vector, keyword_search,
// hybrid_search, search_filtered). Each has the shape methods.h describes: a model
// argument goes through the model-name rule as soon as it is a str, then the query
// vector (converted, then refused with ValueError when it holds NaN or an infinity: no
// distance orders such a query), the instants and the half-life are converted, in
// that order, before the one guarded call (search_filtered without `now` takes a stamp
// in a guarded call of its own first).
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
#include "convert/traversal_arguments.h"
#include "graph/traversal.h"
#include "methods.h"
#include "registry.h"
#include "search/fts_query.h"
#include "signal_watch.h"
#include "values_search.h"

namespace korvane::python {
namespace {

// A null handle (argument left out) and an explicit None both become nullopt. The check has to
// come before coerce_timestamp, which turns None into the open end: without it, an omitted
// `as_of_valid` would become a real instant filter instead of no filter.
std::optional<std::string> optional_instant(py::handle value) {
  if (!value || value.is_none()) return std::nullopt;
  return coerce_timestamp(value);
}

// The returned view borrows the characters of `text`, so the optional string must outlive each use
// of the view. Callers keep it as a local that lives past the with_handle call; passing a
// temporary and storing the result would leave a dangling view.
std::optional<std::string_view> view_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

// Takes the vector by value so that each hit can be moved into its Python object. The list is
// created at its final size and filled by index, so the core's order is kept and no hits give an
// empty list. Ranks go through as they came, which is why hybrid_search uses this and the
// single-arm searches build their hits themselves.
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
    "little-endian float32 bytes of the model's dimension (else DimMismatchError), all "
    "finite (NaN or an infinity raises ValueError before anything is read). "
    "`half_life` (a timedelta or seconds, positive) decays each hit by the age of its "
    "concept at `as_of_valid`, which it requires (HalfLifeWithoutInstantError): age is "
    "never measured from the present.";

// The order of the conversions decides which error a caller sees when several arguments are wrong:
// `top_k` is converted before the model-name rule runs, and the vector is looked at only once the
// name has passed. Moving a line changes that order.
py::object search_vector(PyDatabase& self, const py::args& args, const py::kwargs& kwargs) {
  const auto a = bind<kSearchVector>(args, kwargs);
  std::string model = a.str("model");
  // The "10" in kSearchVector is signature text, and the number applied is the literal here, so
  // the two must be changed together. keyword_search and hybrid_search repeat the same pair.
  const uint64_t top_k = a.given("top_k") ? arg_uint64(a.arg("top_k")) : 10;
  model = validate_model_arg(std::move(model));
  const std::vector<float> query = coerce_embedding(a.get("query"));
  require_finite_embedding(query, "query");
  // Held as an owning local because the lambda below passes the core only a view of it.
  const std::optional<std::string> as_of_valid = optional_instant(a.get("as_of_valid"));
  const std::optional<Duration> half_life = parse_half_life(a.get("half_life"));
  // The Python arguments were read above and the Python list is built below, so the lambda handles
  // C++ values only. unwrap_call turns a failed result into the exception before any list exists.
  auto hits = unwrap_call(self.with_handle([&](Database& db) {
    return db.search_vector(model, query, top_k, view_of(as_of_valid), half_life);
  }));
  py::list out(hits.size());
  for (size_t i = 0; i < hits.size(); ++i) {
    // The core's hit is reshaped into a VectorHit with both ranks empty, because no second arm ran
    // and nothing was fused. Python sees None for `vector_rank` and `keyword_rank`. The id is
    // moved out, so hits[i] must not be read for its id afterwards.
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
  // The `given` test comes first, so the boolean conversion runs only on an argument that was
  // passed; an omitted `raw` means false.
  const bool raw = a.given("raw") && a.boolean("raw");
  // The text is made into an expression here, before the core call, so the core's keyword_search
  // receives full-text syntax in both cases. For example, the text C++ parser is searched as the
  // two quoted words C and parser, both required, while with `raw` the plus signs reach the engine
  // as written. hybrid_search differs: it hands the core the untouched text together with the
  // flag.
  const std::string expression = raw ? query : search::fts_query_from_text(query);
  const std::optional<std::string> as_of_valid = optional_instant(a.get("as_of_valid"));
  const std::optional<Duration> half_life = parse_half_life(a.get("half_life"));
  auto hits = unwrap_call(self.with_handle([&](Database& db) {
    return db.keyword_search(expression, top_k, view_of(as_of_valid), half_life);
  }));
  py::list out(hits.size());
  for (size_t i = 0; i < hits.size(); ++i) {
    // The rank keeps its negative sign, so the ascending order delivered by the core is already
    // best first and nothing is sorted again here.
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
    "it (rrf_k defaults to RRF_K). `query_vector` must be finite, as for search_vector. "
    "Returns the first `top_k` VectorHits by descending "
    "`score` (larger is better; equal scores by concept id), each with its `vector_rank` "
    "and `keyword_rank` (None where that arm missed it). Only places count, never the two "
    "arms' incomparable scores. An unregistered model raises ModelNotRegisteredError rather "
    "than falling back to the keyword arm.";

// Both arms are run by one core call, so the two queries, the instant and the half-life travel
// together. Scalars are converted first, then the model name, then the vector, then the instants,
// so a bad `depth` is reported before a bad `query_vector`.
py::object hybrid_search(PyDatabase& self, const py::args& args, const py::kwargs& kwargs) {
  const auto a = bind<kHybridSearch>(args, kwargs);
  std::string model = a.str("model");
  const std::string query_text = a.str("query_text");
  const uint64_t top_k = a.given("top_k") ? arg_uint64(a.arg("top_k")) : 10;
  // Left empty when not given, because the default depends on `top_k` and is worked out by the
  // core: a `top_k` of 10 gives max(50, 50) = 50, and 20 gives max(100, 50) = 100.
  const std::optional<uint64_t> depth = a.optional("depth", arg_uint64);
  // Unlike `depth`, this default is a constant and is filled in here. As a worked case, with rrf_k
  // = 10 a concept placed first in one arm and third in the other scores 1/11 + 1/13, about 0.168,
  // and beats one placed first in a single arm at 1/11, about 0.091.
  const uint64_t rrf_k = a.optional("rrf_k", arg_uint64).value_or(kRrfK);
  const bool raw = a.given("raw") && a.boolean("raw");
  model = validate_model_arg(std::move(model));
  const std::vector<float> query_vector = coerce_embedding(a.get("query_vector"));
  require_finite_embedding(query_vector, "query_vector");
  const std::optional<std::string> as_of_valid = optional_instant(a.get("as_of_valid"));
  const std::optional<Duration> half_life = parse_half_life(a.get("half_life"));
  return hit_list(unwrap_call(self.with_handle([&](Database& db) {
    return db.hybrid_search(model, query_text, query_vector, top_k, depth, rrf_k, raw,
                            view_of(as_of_valid), half_life);
  })));
}

// ---- search_filtered ----

constexpr auto kSearchFiltered =
    method_signature("search_filtered", param("model"), param("query"), param("start_node"),
                     keyword_only("max_depth", "2"), keyword_only("edge_types", "None"),
                     keyword_only("min_weight", "0.0"), keyword_only("top_k", "10"),
                     keyword_only("byte_budget", "None"), keyword_only("probe_cap", "None"),
                     keyword_only("strategy", "None"), keyword_only("now", "None"),
                     keyword_only("as_of_valid", "None"), keyword_only("branch", "None"));
constexpr std::string_view kSearchFilteredDoc =
    "The `top_k` concepts nearest `query` by cosine distance among the live concepts a walk "
    "from `start_node` reaches (out-edges, `max_depth`, `edge_types`, `min_weight` and "
    "`branch` as for traverse_ids; `query` finite, as for search_vector), as a tuple (hits, plan): "
    "VectorHits with ascending "
    "`score` (both ranks None; equal scores by concept id) and the CostEstimate of the "
    "plan, so that the estimate can be held against what the search cost.\n\n"
    "The neighbourhood is measured by running the walk under `probe_cap` rows (default "
    "10000; `candidates_capped` says the probe hit it). Its ids alone must fit "
    "`byte_budget` (default 64 MiB), else SubgraphTooLargeError. The planner prices "
    "POST_FILTER (the vector index asked for k' nearest, kept when in the neighbourhood, "
    "falling back to exact scoring when that comes up short) against PRE_FILTER_CTE "
    "(every candidate scored exactly) and takes the cheaper; `strategy` forces one, for "
    "tests and diagnosis, and changes neither the numbers nor the hits. `as_of_valid` is "
    "one instant for both the walk and the ranking, so a past neighbourhood is never "
    "scored against the present corpus; without it the walk reads the edges valid at "
    "`now` (default: one stamp of the store's clock) and the ranking every live concept.";

// Fills two structures, the walk in `neighbourhood` and the limits in `options`, and passes both
// to one core call. When `now` is omitted, that call is preceded by a separate one that reads the
// clock.
py::tuple search_filtered(PyDatabase& self, const py::args& args, const py::kwargs& kwargs) {
  const auto a = bind<kSearchFiltered>(args, kwargs);
  std::string model = a.str("model");
  TraversalBuilder neighbourhood;
  neighbourhood.start_node = a.str("start_node");
  // When the argument is left out, the member keeps the value TraversalBuilder starts with, so the
  // default printed in the signature has to agree with that member. `min_weight` and the `top_k`
  // of `options` work the same way.
  if (a.given("max_depth")) neighbourhood.max_depth = arg_uint64(a.arg("max_depth"));
  // Called without a `given` test, so arg_edge_types itself has to handle an omitted argument.
  neighbourhood.edge_types = arg_edge_types(a.arg("edge_types"));
  if (a.given("min_weight")) neighbourhood.min_weight = arg_weight_floor(a.arg("min_weight"));
  FilteredSearchOptions options;
  if (a.given("top_k")) options.top_k = arg_uint64(a.arg("top_k"));
  options.byte_budget = a.optional("byte_budget", arg_uint64).value_or(kFilterByteBudget);
  options.probe_cap = a.optional("probe_cap", arg_uint64).value_or(kFilterProbeCap);
  // An empty strategy leaves the choice to the planner. A value of another type is refused here,
  // with the expected type in the message.
  options.strategy = a.optional("strategy", [](const Argument& arg) {
    return arg_instance<PyFilterStrategy>(arg, "FilterStrategy or None").value;
  });
  neighbourhood.branch = a.optional_str("branch");
  model = validate_model_arg(std::move(model));
  const std::vector<float> query = coerce_embedding(a.get("query"));
  require_finite_embedding(query, "query");
  // Before as_of_valid: a malformed as_of_valid still costs the stamp.
  std::optional<std::string> given_now = optional_instant(a.get("now"));
  // The lambda runs only when `now` was not given, so an explicit instant never touches the clock.
  // The core takes `now` as plain text, so it is settled even when `as_of_valid` will decide what
  // the walk reads.
  const std::string now =
      given_now ? std::move(*given_now)
                : unwrap_call(self.with_handle([](Database& db) { return db.clock().now(); }));
  // Stored on the walk alone; `options` carries no second instant, so the walk and the ranking
  // cannot be given different ones.
  neighbourhood.as_of_valid = optional_instant(a.get("as_of_valid"));
  // The probe's count of rows past the store's depth cut stops on Ctrl-C.
  SignalWatch watch;
  // The result stays wrapped for now, so that the interrupt check can run before any error in it
  // is raised.
  auto searched = self.with_handle([&](Database& db) {
    return db.search_filtered(model, query, neighbourhood, now, options, watch.keep_going());
  });
  // Must come before unwrap_call: a search stopped by Ctrl-C should surface as the interrupt, not
  // as whatever the stopped call returned.
  watch.raise_if_interrupted();
  auto found = unwrap_call(std::move(searched));
  py::list hits(found.hits.size());
  for (size_t i = 0; i < found.hits.size(); ++i) {
    hits[i] = create_vector_hit_object(VectorHit{std::move(found.hits[i].concept_id),
                                                 found.hits[i].score, std::nullopt, std::nullopt});
  }
  return py::make_tuple(std::move(hits), create_cost_estimate_object(found.plan));
}

}  // namespace

// Each constant passed here is also the one its function binds with, so the published signature
// and the argument parsing cannot drift apart. A new search method needs all three parts:
// signature, function and docstring.
void def_search_methods(DatabaseClass& cls) {
  def_method(cls, kSearchVector, &search_vector, kSearchVectorDoc);
  def_method(cls, kKeywordSearch, &keyword_search, kKeywordSearchDoc);
  def_method(cls, kHybridSearch, &hybrid_search, kHybridSearchDoc);
  def_method(cls, kSearchFiltered, &search_filtered, kSearchFilteredDoc);
}

}  // namespace korvane::python
