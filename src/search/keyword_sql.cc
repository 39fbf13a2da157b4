// Keyword search's texts (keyword_sql.h).
#include "search/keyword_sql.h"

#include <string>

#include "search/vector_search_sql.h"
#include "util/enum_index.h"

namespace korvane::search {

std::string keyword_matches_sql() {
  return "SELECT rowid, bm25(concepts_fts)\n"
         "  FROM concepts_fts\n"
         " WHERE concepts_fts MATCH ?1";
}

std::string keyword_concepts_sql(bool with_instant, bool with_valid_from) {
  std::string out = "SELECT c.rowid_pk, c.id";
  if (with_valid_from) out += ", c.valid_from";
  out += "\n  FROM concepts c\n WHERE c.rowid_pk IN (";
  const int first = index_of(KeywordConceptsParam::first_rowid);
  for (int i = 0; i < kKeywordLookupBatch; ++i) {
    if (i > 0) out += ", ";
    out += "?" + std::to_string(first + i);
  }
  out += ")\n   AND ";
  out += retired_filter_sql(with_instant, index_of(KeywordConceptsParam::as_of_valid));
  return out;
}

std::string keyword_id_order_sql() {
  return "SELECT rowid_pk, id FROM concepts ORDER BY id";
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
  out += "\n ORDER BY rank ASC, c.id ASC\n LIMIT ?2";
  return out;
}

}  // namespace korvane::search
