// Keyword search's statements: a full-text MATCH over concepts_fts (title and content,
// its rows keyed by concepts.rowid_pk), ranked by bm25, live concepts only.
//
// The query is bound (?1), never spliced; whether it is a safe expression is the
// caller's choice (fts_query.h). One text per shape (instant or not, valid_from or
// not), so each connection's statement cache keeps them all prepared.
//
// Two ways to the same rows: the matches statement yields every match's rowid and
// bm25 and reads nothing else, so the search can keep the few best by rank itself and
// look up only their concepts; the ranked statement joins every match to its concept
// and orders them in the engine, for when the few best do not hold enough live ones.
// Invariant: the ranked statement's rows come ranked best first (bm25 ascending), equal
// ranks by concept id ascending in byte order (the column's BINARY collation), at most
// ?2 of them.
// Threading: texts only.
#pragma once

#include <string>

namespace korvane::search {

// Every match of ?1, in the index's order: its rowid in concepts_fts (the concept's
// rowid_pk) and its bm25.
std::string keyword_matches_sql();
enum class KeywordMatchesParam : int { query = 1 };
enum class KeywordMatchesColumn : int { rowid = 0, rank = 1 };

// The live concepts among the rowid_pks listed in ?2, a JSON array of integers: each
// one's place in that array, id, and valid_from when `with_valid_from`. Live: not
// retired, and valid at ?1 when `with_instant`. One statement walks the whole list and
// seeks each row by key, so a look-up costs a seek: a list of bound parameters would
// cost a temporary table per run as well, and a statement per row a run per row.
std::string keyword_concepts_sql(bool with_instant, bool with_valid_from);
enum class KeywordConceptsParam : int { as_of_valid = 1, rowids = 2 };
enum class KeywordConceptsColumn : int { place = 0, concept_id = 1, valid_from = 2 };

// Every concept's rowid_pk in id order, read from the id index alone: how a tie of
// many matches finds its smallest ids without looking every one of them up. The ids
// are not read: the order is all the scan needs, and a row costs less without them.
std::string keyword_id_order_sql();
enum class KeywordIdOrderColumn : int { rowid = 0 };

// The largest rowid_pk (NULL without concepts): a bound on how many concepts there are,
// which prices that scan.
std::string keyword_rowid_bound_sql();
enum class KeywordRowidBoundColumn : int { bound = 0 };

// The ranked statement. The instant is ?3 when `with_instant`; column 2 is the
// concept's valid_from when `with_valid_from`.
std::string keyword_search_sql(bool with_instant, bool with_valid_from);
enum class KeywordSearchParam : int { query = 1, limit = 2, as_of_valid = 3 };
enum class KeywordSearchColumn : int { concept_id = 0, rank = 1, valid_from = 2 };

}  // namespace korvane::search
