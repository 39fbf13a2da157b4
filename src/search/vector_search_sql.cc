// The vector searches' texts (vector_search_sql.h).
#include "search/vector_search_sql.h"

#include "schema/runtime_ddl.h"
#include "util/enum_index.h"

namespace korvane::search {

// The caller picks `n` to suit its own statement's numbering; without an instant `n` goes unused
// and the text has no parameter.
std::string retired_filter_sql(bool with_instant, int n) {
  std::string out = "c.retired = 0";
  if (with_instant) {
    // Both comparisons name the same numbered parameter, so one bind serves them. The interval is
    // half-open: an instant equal to valid_to is already outside.
    const std::string p = "?" + std::to_string(n);
    out += " AND c.valid_from <= " + p + " AND " + p + " < c.valid_to";
  }
  return out;
}

std::string nearest_rows_sql(std::string_view model) {
  return "SELECT id, distance FROM vector_top_k('" + schema::embedding_index_name(model) +
         "', ?1, ?2)";
}

std::string embedding_owner_sql(std::string_view model) {
  return "SELECT concept_id FROM " + schema::embedding_table_name(model) + " WHERE rowid = ?1";
}

std::string embedding_rowid_sql(std::string_view model) {
  return "SELECT rowid FROM " + schema::embedding_table_name(model) + " WHERE concept_id = ?1";
}

std::string concept_liveness_sql(bool with_instant) {
  return "SELECT c.valid_from FROM concepts AS c WHERE c.id = ?1 AND " +
         retired_filter_sql(with_instant, index_of(ConceptLivenessParam::as_of_valid));
}

std::string embedding_count_sql(std::string_view model) {
  return "SELECT COUNT(*) FROM " + schema::embedding_table_name(model);
}

std::string exact_ranking_sql(std::string_view model, size_t ids, bool with_instant) {
  std::string out = "SELECT e.concept_id, vector_distance_cos(e.embedding, ?1) AS distance\n";
  out += "  FROM " + schema::embedding_table_name(model) + " AS e\n";
  // The inner join drops an embedding whose concept row is missing, which keeps invariant (2)
  // here.
  out += "  JOIN concepts AS c ON c.id = e.concept_id\n";
  out += " WHERE e.concept_id IN (";
  const int first = index_of(ExactRankingParam::first_id);
  // Three ids give ?4, ?5, ?6. The numbers start there even when no instant is asked for and ?3 is
  // absent from the text.
  for (size_t i = 0; i < ids; ++i) {
    if (i > 0) out += ", ";
    out += "?" + std::to_string(first + static_cast<int>(i));
  }
  out += ")\n   AND " + retired_filter_sql(with_instant, index_of(ExactRankingParam::as_of_valid));
  // `distance IS NULL` is 0 for a number and 1 for NULL; without it, SQLite's ascending order
  // would put NULLs first and let them use up the LIMIT.
  out += "\n ORDER BY distance IS NULL, distance, e.concept_id\n LIMIT ?2";
  return out;
}

}  // namespace korvane::search
