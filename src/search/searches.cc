// Vector, keyword and hybrid search (searches.h).
#include "search/searches.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "embedding/model_registry.h"
#include "schema/runtime_ddl.h"
#include "search/fts_query.h"
#include "search/keyword_sql.h"
#include "search/ranking.h"
#include "search/vector_search_sql.h"
#include "sql/connection.h"
#include "sql/engine_error.h"
#include "sql/statement.h"
#include "sql/statement_cache.h"
#include "util/enum_index.h"
#include "util/utf8.h"
#include "vector/embedding_blob.h"

namespace korvane::search {
namespace {

constexpr int64_t kMaxBindable = std::numeric_limits<int64_t>::max();

int64_t bindable(uint64_t value) {
  return static_cast<int64_t>(std::min<uint64_t>(value, kMaxBindable));
}

Result<std::string> text_at(const sql::Statement& stmt, int column, std::string_view what) {
  if (stmt.column_type(column) != sql::ColumnType::Text) {
    return fail(sql::engine_other("a search read a " + std::string(what) + " that is not text"));
  }
  return stmt.column_string(column);
}

// The engine hands a NaN back as NULL (vector_sql.h); anything else that is not a
// number is a fault of the row, not a distance.
Result<double> number_at(const sql::Statement& stmt, int column, std::string_view what) {
  switch (stmt.column_type(column)) {
    case sql::ColumnType::Float:
    case sql::ColumnType::Integer:
      return stmt.column_double(column);
    case sql::ColumnType::Null:
      return std::numeric_limits<double>::quiet_NaN();
    default:
      return fail(
          sql::engine_other("a search read a " + std::string(what) + " that is not a number"));
  }
}

struct PassResult {
  std::vector<DatedCandidate> live;  // unordered
  uint64_t index_rows = 0;           // rows the index yielded, live or not
  bool index_nan = false;            // some yielded row's distance is NaN
  float index_worst = -std::numeric_limits<float>::infinity();  // the farthest number
};

Result<PassResult> candidate_pass(const sql::Connection& conn, const std::string& text,
                                  std::span<const uint8_t> query, uint64_t k,
                                  std::optional<std::string_view> as_of_valid, bool dated) {
  auto lease = conn.cached(text);
  if (!lease) return fail(std::move(lease.error()));
  sql::Statement& stmt = **lease;
  if (auto b = stmt.bind_blob_borrowed(index_of(VectorCandidatesParam::query), query); !b) {
    return fail(std::move(b.error()));
  }
  if (auto b = stmt.bind_int64(index_of(VectorCandidatesParam::k), bindable(k)); !b) {
    return fail(std::move(b.error()));
  }
  if (as_of_valid) {
    if (auto b = stmt.bind_text(index_of(VectorCandidatesParam::as_of_valid), *as_of_valid); !b) {
      return fail(std::move(b.error()));
    }
  }
  PassResult pass;
  for (;;) {
    auto has_row = stmt.step();
    if (!has_row) return fail(std::move(has_row.error()));
    if (!*has_row) break;
    ++pass.index_rows;
    auto distance = number_at(stmt, index_of(VectorCandidatesColumn::distance), "distance");
    if (!distance) return fail(std::move(distance.error()));
    const float narrowed = static_cast<float>(*distance);
    if (std::isnan(narrowed)) {
      pass.index_nan = true;
    } else {
      pass.index_worst = std::max(pass.index_worst, narrowed);
    }
    if (stmt.column_int64(index_of(VectorCandidatesColumn::live)) == 0) continue;
    auto id = text_at(stmt, index_of(VectorCandidatesColumn::concept_id), "concept id");
    if (!id) return fail(std::move(id.error()));
    DatedCandidate row{std::move(*id), narrowed, {}};
    if (dated) {
      auto from = text_at(stmt, index_of(VectorCandidatesColumn::valid_from), "valid_from");
      if (!from) return fail(std::move(from.error()));
      row.valid_from = std::move(*from);
    }
    pass.live.push_back(std::move(row));
  }
  return pass;
}

void sort_candidates(std::vector<DatedCandidate>& rows) {
  std::sort(rows.begin(), rows.end(), [](const DatedCandidate& a, const DatedCandidate& b) {
    return ascending_before(a.distance, a.concept_id, b.distance, b.concept_id);
  });
}

// Whether `last`, the worst hit kept, is certain to beat every row past the index's k:
// those rows are no nearer than the farthest the index yielded, and one exactly as far
// (or NaN, when the index reached NaN rows) could hold a smaller id.
bool beats_rows_past_k(const DatedCandidate& last, const PassResult& pass) {
  if (std::isnan(last.distance)) return false;
  if (pass.index_nan) return true;
  return last.distance < pass.index_worst;
}

}  // namespace

Status check_half_life(std::optional<std::string_view> as_of_valid,
                       std::optional<Duration> half_life) {
  if (!half_life) return {};
  if (!as_of_valid) return fail(errors::HalfLifeWithoutInstant{});
  if (*half_life == Duration{}) {
    return fail(sql::engine_other(
        "a half-life of zero decays every hit not exactly as old as the instant to the "
        "farthest score; give a positive half-life, or none"));
  }
  return {};
}

Result<uint64_t> model_dimension(const sql::Connection& conn, std::string_view model) {
  auto declared = read_declared_dimension(conn, model);
  if (!declared) return fail(std::move(declared.error()));
  if (!*declared) {
    return fail(
        errors::ModelNotRegistered{std::string(model), schema::embedding_table_name(model)});
  }
  return **declared;
}

Result<uint64_t> embedding_count(const sql::Connection& conn, std::string_view model) {
  auto lease = conn.cached(embedding_count_sql(model));
  if (!lease) return fail(std::move(lease.error()));
  auto has_row = (*lease)->step();
  if (!has_row) return fail(std::move(has_row.error()));
  if (!*has_row) return 0;
  const int64_t n = (*lease)->column_int64(index_of(EmbeddingCountColumn::count));
  return n < 0 ? 0 : static_cast<uint64_t>(n);
}

Result<std::vector<ScoredConcept>> search_vector(const sql::Connection& conn,
                                                 const VectorQuery& q) {
  if (q.top_k == 0) return std::vector<ScoredConcept>();
  if (auto checked = check_half_life(q.as_of_valid, q.half_life); !checked) {
    return fail(std::move(checked.error()));
  }
  auto dimension = model_dimension(conn, q.model);
  if (!dimension) return fail(std::move(dimension.error()));
  auto blob = embedding_blob(q.query, *dimension, q.model);
  if (!blob) return fail(std::move(blob.error()));

  const bool dated = q.half_life.has_value();
  const uint64_t depth = dated ? fetch_depth(q.top_k) : q.top_k;
  const std::string text = vector_candidates_sql(q.model, q.as_of_valid.has_value(), dated);
  uint64_t k = depth;
  std::optional<uint64_t> rows_in_table;
  std::vector<DatedCandidate> live;
  for (;;) {
    auto pass = candidate_pass(conn, text, *blob, k, q.as_of_valid, dated);
    if (!pass) return fail(std::move(pass.error()));
    live = std::move(pass->live);
    sort_candidates(live);
    // Fewer rows than asked for: the index holds no more, every row was seen.
    if (pass->index_rows < k) break;
    if (live.size() >= depth && beats_rows_past_k(live[depth - 1], *pass)) break;
    if (!rows_in_table) {
      auto n = embedding_count(conn, q.model);
      if (!n) return fail(std::move(n.error()));
      rows_in_table = *n;
    }
    if (k >= *rows_in_table) break;
    k = k > *rows_in_table / 2 ? *rows_in_table : k * 2;
  }
  if (live.size() > depth) live.resize(depth);
  if (dated) return decay_vector_hits(std::move(live), *q.as_of_valid, *q.half_life, q.top_k);
  std::vector<ScoredConcept> hits;
  hits.reserve(live.size());
  for (DatedCandidate& row : live)
    hits.push_back({std::move(row.concept_id), row.distance});
  return hits;
}

Result<std::vector<RankedConcept>> keyword_search(const sql::Connection& conn,
                                                  const KeywordQuery& q) {
  if (q.top_k == 0) return std::vector<RankedConcept>();
  if (trim_unicode_white_space(q.expression).empty()) return std::vector<RankedConcept>();
  if (auto checked = check_half_life(q.as_of_valid, q.half_life); !checked) {
    return fail(std::move(checked.error()));
  }
  const bool dated = q.half_life.has_value();
  const uint64_t depth = dated ? fetch_depth(q.top_k) : q.top_k;
  auto lease = conn.cached(keyword_search_sql(q.as_of_valid.has_value(), dated));
  if (!lease) return fail(std::move(lease.error()));
  sql::Statement& stmt = **lease;
  if (auto b = stmt.bind_text(index_of(KeywordSearchParam::query), q.expression); !b) {
    return fail(std::move(b.error()));
  }
  if (auto b = stmt.bind_int64(index_of(KeywordSearchParam::limit), bindable(depth)); !b) {
    return fail(std::move(b.error()));
  }
  if (q.as_of_valid) {
    if (auto b = stmt.bind_text(index_of(KeywordSearchParam::as_of_valid), *q.as_of_valid); !b) {
      return fail(std::move(b.error()));
    }
  }
  std::vector<DatedRank> rows;
  for (;;) {
    auto has_row = stmt.step();
    if (!has_row) return fail(std::move(has_row.error()));
    if (!*has_row) break;
    auto id = text_at(stmt, index_of(KeywordSearchColumn::concept_id), "concept id");
    if (!id) return fail(std::move(id.error()));
    auto rank = number_at(stmt, index_of(KeywordSearchColumn::rank), "rank");
    if (!rank) return fail(std::move(rank.error()));
    DatedRank row{std::move(*id), *rank, {}};
    if (dated) {
      auto from = text_at(stmt, index_of(KeywordSearchColumn::valid_from), "valid_from");
      if (!from) return fail(std::move(from.error()));
      row.valid_from = std::move(*from);
    }
    rows.push_back(std::move(row));
  }
  if (dated) return decay_keyword_hits(std::move(rows), *q.as_of_valid, *q.half_life, q.top_k);
  std::vector<RankedConcept> hits;
  hits.reserve(rows.size());
  for (DatedRank& row : rows)
    hits.push_back({std::move(row.concept_id), row.rank});
  if (hits.size() > q.top_k) hits.resize(q.top_k);
  return hits;
}

Result<std::vector<VectorHit>> hybrid_search(const sql::Connection& conn, const HybridQuery& q) {
  if (q.top_k == 0) return std::vector<VectorHit>();
  const uint64_t depth = hybrid_depth(q.depth, q.top_k);
  auto vector_arm =
      search_vector(conn, VectorQuery{q.model, q.query_vector, depth, q.as_of_valid, q.half_life});
  if (!vector_arm) return fail(std::move(vector_arm.error()));
  const std::string expression =
      q.raw ? std::string(q.query_text) : fts_query_from_text(q.query_text);
  auto keyword_arm =
      keyword_search(conn, KeywordQuery{expression, depth, q.as_of_valid, q.half_life});
  if (!keyword_arm) return fail(std::move(keyword_arm.error()));
  std::vector<std::string> vector_ids;
  vector_ids.reserve(vector_arm->size());
  for (ScoredConcept& hit : *vector_arm)
    vector_ids.push_back(std::move(hit.concept_id));
  std::vector<std::string> keyword_ids;
  keyword_ids.reserve(keyword_arm->size());
  for (RankedConcept& hit : *keyword_arm)
    keyword_ids.push_back(std::move(hit.concept_id));
  return rrf_fuse(vector_ids, keyword_ids, q.rrf_k, q.top_k);
}

}  // namespace korvane::search
