// Concept upserts on the write actor: one row per concept id, rewritten in place by
// each later upsert (its history is the transaction log's, appended by the schema).
// The statement is the concept family's (concept_sql.h).
//
// Invariants:
//  (1) The upsert is the turn's one statement, stamped inside it
//      (writer/stamped_transaction.h, invariant 4), and a refused one is read again in
//      the turn's stamped transaction: a refused upsert leaves no trace.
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
}  // namespace sql
struct WriteCaches;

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
