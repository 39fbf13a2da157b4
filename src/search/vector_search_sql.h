// The vector searches' statement family: one pass of candidates through a model's
// vector index, the model's row count, and the exact ranking of a list of candidates.
//
// Table and index names are spliced (no engine binds a name): every model name has
// passed the model-name rule (store/validation.h) before it reaches here, and the
// texts are the same for every search of a model and shape, so each connection's
// statement cache keeps them prepared. No caller's text is spliced; values are bound.
//
// Invariants:
//  (1) A candidate pass returns every row the index yields, each with whether its
//      concept is live (not retired, and valid at the instant when one is bound): the
//      caller filters and orders, and so sees the farthest distance the index
//      returned, which tells it whether a tie could lie past the index's k.
//  (2) A concept row missing for an embedding makes that embedding not live; it never
//      drops the row from the pass.
//  (3) A distance that is NaN comes back NULL (vector_sql.h); the exact ranking orders
//      NULL after every number, then by concept id, so a chunk's LIMIT keeps the same
//      rows the merged order keeps.
// Threading: texts only; the statements run on the connection of the search.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace korvane::search {

// "c.retired = 0", and with an instant " AND c.valid_from <= ?n AND ?n < c.valid_to".
std::string retired_filter_sql(bool with_instant, int n);

// Invariant (1); the instant is ?3 when `with_instant`, and column 3 is the concept's
// valid_from when `with_valid_from` (NULL for a missing concept row).
std::string vector_candidates_sql(std::string_view model, bool with_instant, bool with_valid_from);
enum class VectorCandidatesParam : int { query = 1, k = 2, as_of_valid = 3 };
enum class VectorCandidatesColumn : int { concept_id = 0, distance = 1, live = 2, valid_from = 3 };

// "SELECT COUNT(*) FROM embeddings_<model>".
std::string embedding_count_sql(std::string_view model);
enum class EmbeddingCountColumn : int { count = 0 };

// The `ids` candidates nearest the query among those live (invariant 3), at most
// ?2 of them; the ids are bound from ?4 on.
std::string exact_ranking_sql(std::string_view model, size_t ids, bool with_instant);
enum class ExactRankingParam : int { query = 1, limit = 2, as_of_valid = 3, first_id = 4 };
enum class ExactRankingColumn : int { concept_id = 0, distance = 1 };

}  // namespace korvane::search
