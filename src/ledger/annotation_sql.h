// The annotation statement family: the upsert of one analytics annotation. The table
// analytics_annotations has no log trigger: nothing written here reaches the
// transaction log or versions a concept.
//
// Invariants:
//  (1) Never INSERT OR REPLACE (it would bypass the delete guards): an existing
//      (concept_id, label) pair takes the new value and computed_at through
//      ON CONFLICT ... DO UPDATE.
//  (2) The statement is leased from the connection's statement cache for one call;
//      the lease's end resets it and clears its bindings.
// Threading: runs on the write actor's connection.
// Failure: Engine, exactly as the engine reported it; a concept_id naming no concept
// fails the foreign key, which the caller maps (write_error.h).
#pragma once

#include <string_view>

#include "error.h"
#include "records.h"

namespace korvane {

namespace sql {
class Connection;
}

inline constexpr std::string_view kAnnotationUpsertSql =
    "INSERT INTO analytics_annotations (concept_id, label, value, computed_at) VALUES (?1, ?2, "
    "?3, ?4) ON CONFLICT(concept_id, label) DO UPDATE SET value = excluded.value, computed_at = "
    "excluded.computed_at";
enum class AnnotationUpsertParam : int {
  concept_id = 1,
  label,
  value,
  computed_at,
};

// Upserts `annotation` stamped `computed_at` (invariants 1 and 2). Failure: Engine.
[[nodiscard]] Status upsert_annotation_row(const sql::Connection& conn,
                                           const Annotation& annotation,
                                           std::string_view computed_at);

}  // namespace korvane
