// The concept statement family: the upsert of one concept row, and the reads by id
// that turn a refused write back into a specific error.
//
// Invariants:
//  (1) Never INSERT OR REPLACE: REPLACE deletes without firing the delete guards, so
//      the upsert is ON CONFLICT(id) DO UPDATE.
//  (2) The upsert never rewrites `branch_id`; an absent `extra` keeps the stored object
//      (or stores "{}" for a new row); an absent `embedding_model` clears the stored one.
//  (3) Every statement is leased from the connection's statement cache for one call;
//      the lease's end resets it and clears its bindings, so no value and no open read
//      outlives the call.
// Threading: each function runs on the caller's connection; the upsert's connection is
// the write actor's.
// Failure: Engine, exactly as the engine reported it; the caller maps the schema's
// refusals (write_error.h).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "records.h"
#include "sql/turn_stamp.h"

namespace korvane {

namespace sql {
class Connection;
}

inline constexpr std::string_view kConceptUpsertSql =
    "INSERT INTO concepts (id, title, content, embedding_model, valid_from, valid_to, "
    "recorded_at, retired, branch_id, extra) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, "
    "COALESCE(?10, '{}')) ON CONFLICT(id) DO UPDATE SET title = excluded.title, content = "
    "excluded.content, embedding_model = excluded.embedding_model, valid_from = "
    "excluded.valid_from, valid_to = excluded.valid_to, recorded_at = excluded.recorded_at, "
    "retired = excluded.retired, extra = COALESCE(?10, concepts.extra)";
enum class ConceptUpsertParam : int {
  id = 1,
  title,
  content,
  embedding_model,  // text, or NULL
  valid_from,
  valid_to,
  recorded_at,
  retired,  // 1 or 0
  branch_id,
  extra,  // text, or NULL: invariant (2)
};

// Upserts `upsert` stamped `recorded_at` on its branch (invariants 1 and 2), with the
// connection's cached upsert (invariant 3). Failure: Engine (preparing, binding, or
// the refused step).
[[nodiscard]] Status upsert_concept_row(const sql::Connection& conn, const ConceptUpsert& upsert,
                                        std::string_view recorded_at);

// The upsert whose stamp is the turn's own, asked inside it (sql/turn_stamp.h) in place
// of ?7, for a turn whose whole write is this statement (writer/stamped_transaction.h,
// invariant 4); otherwise kConceptUpsertSql word for word (the source checks it).
inline constexpr std::string_view kConceptUpsertStampedSql =
    "INSERT INTO concepts (id, title, content, embedding_model, valid_from, valid_to, "
    "recorded_at, retired, branch_id, extra) VALUES (?1, ?2, ?3, ?4, ?5, ?6, "
    "korvane_turn_stamp(), ?8, ?9, COALESCE(?10, '{}')) ON CONFLICT(id) DO UPDATE SET title = "
    "excluded.title, content = excluded.content, embedding_model = excluded.embedding_model, "
    "valid_from = excluded.valid_from, valid_to = excluded.valid_to, recorded_at = "
    "excluded.recorded_at, retired = excluded.retired, extra = COALESCE(?10, concepts.extra)";

// Upserts `upsert` on its branch as upsert_concept_row does, stamped by `stamp` inside
// the statement, outside any transaction of the caller's. Failure: the source's failure
// (sql::Connection::step_stamped); Engine.
[[nodiscard]] Status upsert_concept_row_stamped(const sql::Connection& conn,
                                                const ConceptUpsert& upsert,
                                                const sql::TurnStampSource& stamp);

inline constexpr std::string_view kConceptRecordedAtSql =
    "SELECT recorded_at FROM concepts WHERE id = ?1";
inline constexpr std::string_view kConceptBranchIdSql =
    "SELECT branch_id FROM concepts WHERE id = ?1";
inline constexpr std::string_view kConceptExistsSql = "SELECT 1 FROM concepts WHERE id = ?1";
enum class ConceptByIdParam : int { id = 1 };
enum class ConceptRecordedAtColumn : int { recorded_at = 0 };
enum class ConceptBranchIdColumn : int { branch_id = 0 };

// The stored recorded_at, or branch_id, of concept `id`; none without the row or for
// a value that is not text. Failure: Engine.
[[nodiscard]] Result<std::optional<std::string>> concept_recorded_at(const sql::Connection& conn,
                                                                     std::string_view id);
[[nodiscard]] Result<std::optional<std::string>> concept_branch_id(const sql::Connection& conn,
                                                                   std::string_view id);

// Whether a concept row has id `id`. Failure: Engine.
[[nodiscard]] Result<bool> concept_exists(const sql::Connection& conn, std::string_view id);

}  // namespace korvane
