// Concept upserts on the write actor: one row per concept id, rewritten in place by
// each later upsert (its history is the transaction log's, appended by the schema).
//
// Invariants:
//  (1) Never INSERT OR REPLACE: REPLACE deletes without firing the delete guards, so
//      the upsert is ON CONFLICT(id) DO UPDATE.
//  (2) `branch_id` is never rewritten; an absent `extra` keeps the stored object (or
//      stores "{}" for a new row); an absent `embedding_model` clears the stored one.
//  (3) The upsert is one statement in autocommit: a refused upsert leaves no trace.
// Threading: confined to the write actor's thread and its connection.
// Failure: UnknownBranch before anything is written; the schema's refusals mapped by
// enrich_write_error (RecordedAtRegression, CrossLineage); Engine otherwise.
#pragma once

#include <string_view>

#include "error.h"
#include "records.h"
#include "writer/write_message.h"

namespace korvane {

namespace sql {
class Connection;
class Statement;
}  // namespace sql
struct WriteCaches;

inline constexpr std::string_view kConceptUpsertSql =
    "INSERT INTO concepts (id, title, content, embedding_model, valid_from, valid_to, "
    "recorded_at, retired, branch_id, extra) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, "
    "COALESCE(?10, '{}')) ON CONFLICT(id) DO UPDATE SET title = excluded.title, content = "
    "excluded.content, embedding_model = excluded.embedding_model, valid_from = "
    "excluded.valid_from, valid_to = excluded.valid_to, recorded_at = excluded.recorded_at, "
    "retired = excluded.retired, extra = COALESCE(?10, concepts.extra)";

// Binds the ten values of kConceptUpsertSql: id, title, content, embedding_model (or
// NULL), valid_from, valid_to, `stamp` as recorded_at, retired (1 or 0), the branch
// name, extra (or NULL). Failure: Engine.
[[nodiscard]] Status bind_concept_row_params(sql::Statement& stmt, const ConceptUpsert& upsert,
                                             std::string_view stamp);

// The upsert_concept command after its stamp: refuses an unknown branch, then runs the
// upsert with the connection's cached statement. Failure: UnknownBranch, RecordedAtRegression,
// CrossLineage, Engine.
[[nodiscard]] Status handle_upsert_concept(WriteCaches& caches, const sql::Connection& conn,
                                           const ConceptUpsert& upsert, std::string_view stamp);

namespace commands {

struct UpsertConcept {
  static constexpr CommandKind kKind = CommandKind::UpsertConcept;
  static constexpr Priority kPriority = Priority::kHigh;
  using Reply = Status;
  ConceptUpsert upsert;  // validated
  Reply handle(TurnContext& context);
};

}  // namespace commands

}  // namespace korvane
