// The vector searches' texts (vector_search_sql.h).
#include "search/vector_search_sql.h"

#include "schema/runtime_ddl.h"
#include "util/enum_index.h"

namespace korvane::search {

std::string retired_filter_sql(bool with_instant, int n) {
  std::string out = "c.retired = 0";
  if (with_instant) {
    const std::string p = "?" + std::to_string(n);
    out += " AND c.valid_from <= " + p + " AND " + p + " < c.valid_to";
  }
  return out;
}

std::string vector_candidates_sql(std::string_view model, bool with_instant, bool with_valid_from) {
  std::string out = "SELECT e.concept_id, vector_distance_cos(e.embedding, ?1) AS distance,\n";
  // coalesce: a missing concept row (invariant 2) reads as not live instead of NULL.
  out += "       coalesce(" +
         retired_filter_sql(with_instant, index_of(VectorCandidatesParam::as_of_valid)) +
         ", 0) AS live";
  if (with_valid_from) out += ", c.valid_from";
  out += "\n  FROM vector_top_k('" + schema::embedding_index_name(model) + "', ?1, ?2) AS t\n";
  out += "  JOIN " + schema::embedding_table_name(model) + " AS e ON e.rowid = t.id\n";
  out += "  LEFT JOIN concepts AS c ON c.id = e.concept_id";
  return out;
}

std::string embedding_count_sql(std::string_view model) {
  return "SELECT COUNT(*) FROM " + schema::embedding_table_name(model);
}

std::string exact_ranking_sql(std::string_view model, size_t ids, bool with_instant) {
  std::string out = "SELECT e.concept_id, vector_distance_cos(e.embedding, ?1) AS distance\n";
  out += "  FROM " + schema::embedding_table_name(model) + " AS e\n";
  out += "  JOIN concepts AS c ON c.id = e.concept_id\n";
  out += " WHERE e.concept_id IN (";
  const int first = index_of(ExactRankingParam::first_id);
  for (size_t i = 0; i < ids; ++i) {
    if (i > 0) out += ", ";
    out += "?" + std::to_string(first + static_cast<int>(i));
  }
  out += ")\n   AND " + retired_filter_sql(with_instant, index_of(ExactRankingParam::as_of_valid));
  out += "\n ORDER BY distance IS NULL, distance, e.concept_id\n LIMIT ?2";
  return out;
}

}  // namespace korvane::search
