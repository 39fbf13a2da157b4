// Keyword search's texts (keyword_sql.h).
#include "search/keyword_sql.h"

#include <string>

#include "search/vector_search_sql.h"
#include "util/enum_index.h"

namespace korvane::search {

// Builds the SQL texts of keyword search. The flags only add a filter or a trailing column, so the
// header's enums index every shape; a column or ?n moved here must move there too.
std::string keyword_matches_sql() {
  return "SELECT rowid, bm25(concepts_fts)\n"
         "  FROM concepts_fts\n"
         " WHERE concepts_fts MATCH ?1";
}

// m.key is the zero-based place in the JSON array, by which the caller finds the match's rank
// again: for [7,9] the row of 9 carries 1.
std::string keyword_concepts_sql(bool with_instant, bool with_valid_from) {
  // CROSS JOIN keeps the list outside: each listed rowid is one seek in concepts.
  std::string out = "SELECT m.key, c.id";
  if (with_valid_from) out += ", c.valid_from";
  out += "\n  FROM json_each(?" + std::to_string(index_of(KeywordConceptsParam::rowids)) +
         ") AS m\n  CROSS JOIN concepts c ON c.rowid_pk = m.value\n WHERE ";
  out += retired_filter_sql(with_instant, index_of(KeywordConceptsParam::as_of_valid));
  return out;
}

std::string keyword_id_order_sql() {
  return "SELECT rowid_pk FROM concepts ORDER BY id";
}

std::string keyword_rowid_bound_sql() {
  return "SELECT max(rowid_pk) FROM concepts";
}

std::string keyword_search_sql(bool with_instant, bool with_valid_from) {
  std::string out = "SELECT c.id, bm25(concepts_fts) AS rank";
  if (with_valid_from) out += ", c.valid_from";
  out +=
      "\n  FROM concepts_fts\n"
      "  JOIN concepts c ON c.rowid_pk = concepts_fts.rowid\n"
      " WHERE concepts_fts MATCH ?1\n"
      "   AND ";
  out += retired_filter_sql(with_instant, index_of(KeywordSearchParam::as_of_valid));
  // The id settles equal ranks before LIMIT cuts, so a tie at the edge always keeps the same rows.
  out += "\n ORDER BY rank ASC, c.id ASC\n LIMIT ?2";
  return out;
}

}  // namespace korvane::search
