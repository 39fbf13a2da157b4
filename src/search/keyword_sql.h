// Keyword search's statement: a full-text MATCH over concepts_fts (title and content,
// its rows keyed by concepts.rowid_pk), ranked by bm25, live concepts only.
//
// The query is bound (?1), never spliced; whether it is a safe expression is the
// caller's choice (fts_query.h). One text per shape (instant or not, valid_from or
// not), so each connection's statement cache keeps all four prepared.
// Invariant: rows come ranked best first (bm25 ascending), equal ranks by concept id
// ascending in byte order (the column's BINARY collation), at most ?2 of them.
// Threading: texts only.
#pragma once

#include <string>

namespace korvane::search {

// The instant is ?3 when `with_instant`; column 2 is the concept's valid_from when
// `with_valid_from`.
std::string keyword_search_sql(bool with_instant, bool with_valid_from);
enum class KeywordSearchParam : int { query = 1, limit = 2, as_of_valid = 3 };
enum class KeywordSearchColumn : int { concept_id = 0, rank = 1, valid_from = 2 };

}  // namespace korvane::search
