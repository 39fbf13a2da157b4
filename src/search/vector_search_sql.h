// The vector searches' statement family: the index's nearest rows, the concept of one
// embedding row, the liveness of one concept, the model's row count, and the exact
// ranking of a list of candidates.
//
// Table and index names are spliced (no engine binds a name): every model name has
// passed the model-name rule (store/validation.h) before it reaches here, and the
// texts are the same for every search of a model and shape, so each connection's
// statement cache keeps them prepared. No caller's text is spliced; values are bound.
//
// Invariants:
//  (1) The nearest-rows statement returns the index's rows as the index orders them
//      (distance, then rowid) and nothing else: no row is read from the tables, so a
//      search that needs only the first few concepts looks up only those, one keyed
//      statement each, and a larger k costs the scan, not a join per row.
//  (2) A concept row missing for an embedding makes that embedding not live.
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

// Invariant (1): "SELECT id, distance FROM vector_top_k(<index>, ?1, ?2)".
std::string nearest_rows_sql(std::string_view model);
enum class NearestRowsParam : int { query = 1, k = 2 };
enum class NearestRowsColumn : int { rowid = 0, distance = 1 };

// The concept id of the embedding row whose rowid is ?1.
std::string embedding_owner_sql(std::string_view model);
enum class EmbeddingOwnerParam : int { rowid = 1 };
enum class EmbeddingOwnerColumn : int { concept_id = 0 };

// The rowid of the concept ?1's embedding row, through the table's key.
std::string embedding_rowid_sql(std::string_view model);
enum class EmbeddingRowidParam : int { concept_id = 1 };
enum class EmbeddingRowidColumn : int { rowid = 0 };

// A row (the concept's valid_from) when the concept ?1 is live: not retired, and valid
// at the instant ?2 when `with_instant`; no row otherwise (invariant 2).
std::string concept_liveness_sql(bool with_instant);
enum class ConceptLivenessParam : int { concept_id = 1, as_of_valid = 2 };
enum class ConceptLivenessColumn : int { valid_from = 0 };

// "SELECT COUNT(*) FROM embeddings_<model>".
std::string embedding_count_sql(std::string_view model);
enum class EmbeddingCountColumn : int { count = 0 };

// The `ids` candidates nearest the query among those live (invariant 3), at most
// ?2 of them; the ids are bound from ?4 on.
std::string exact_ranking_sql(std::string_view model, size_t ids, bool with_instant);
enum class ExactRankingParam : int { query = 1, limit = 2, as_of_valid = 3, first_id = 4 };
enum class ExactRankingColumn : int { concept_id = 0, distance = 1 };

}  // namespace korvane::search
