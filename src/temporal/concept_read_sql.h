// The as-of concept statement family: concepts hydrated by id, as of a valid instant
// from the live `concepts` table, or as of a recorded instant from the newest concept
// row of the hot log at or before it.
//
// Invariants:
//  (1) Ids go to the engine in batches of at most kConceptBatch, one statement per
//      batch; a text is fixed by the batch's size (and, for the valid form, whether an
//      instant is given), so the cache holds one statement per size in use.
//  (2) The instant, when there is one, is ?1; the ids follow it.
// Threading: pure builders.
#pragma once

#include <cstddef>
#include <string>

namespace korvane::temporal {

inline constexpr size_t kConceptBatch = 400;

enum class ConceptValidColumn : int { id = 0, title, content, embedding_model, extra };
enum class ConceptRecordedColumn : int { entity_id = 0, seq_id, payload };

// k numbered placeholders from ?first, joined by ", "; empty for k = 0.
std::string placeholder_list(int first, size_t count);

std::string concepts_valid_sql(bool with_instant, size_t count);
std::string concepts_recorded_sql(size_t count);

}  // namespace korvane::temporal
