// Concept upserts on the write actor.
#include "ledger/concept_writes.h"

#include <utility>

#include "ledger/write_error.h"
#include "sql/connection.h"
#include "sql/statement.h"
#include "sql/statement_cache.h"
#include "util/clock.h"
#include "writer/write_caches.h"

namespace korvane {

Status bind_concept_row_params(sql::Statement& stmt, const ConceptUpsert& upsert,
                               std::string_view stamp) {
  Status bound = stmt.bind_text(1, upsert.id);
  if (bound) bound = stmt.bind_text(2, upsert.title);
  if (bound) bound = stmt.bind_text(3, upsert.content);
  if (bound) {
    bound = upsert.embedding_model ? stmt.bind_text(4, *upsert.embedding_model) : stmt.bind_null(4);
  }
  if (bound) bound = stmt.bind_text(5, upsert.valid_from);
  if (bound) bound = stmt.bind_text(6, upsert.valid_to);
  if (bound) bound = stmt.bind_text(7, stamp);
  if (bound) bound = stmt.bind_int64(8, upsert.retired ? 1 : 0);
  if (bound) bound = stmt.bind_text(9, upsert.branch_name());
  if (bound) bound = upsert.extra ? stmt.bind_text(10, *upsert.extra) : stmt.bind_null(10);
  return bound;
}

Status handle_upsert_concept(WriteCaches& caches, const sql::Connection& conn,
                             const ConceptUpsert& upsert, std::string_view stamp) {
  // The lineage itself is not needed: the step refuses an unknown branch before
  // anything is written.
  const std::string_view branch = upsert.branch_name();
  if (auto kind = resolve_write_lineage(caches, conn, branch); !kind) {
    return fail(std::move(kind.error()));
  }

  auto stmt = conn.cached(kConceptUpsertSql);
  if (!stmt) return fail(std::move(stmt.error()));
  if (auto bound = bind_concept_row_params(**stmt, upsert, stamp); !bound) return bound;
  auto ran = (*stmt)->step();
  if (ran) return {};
  return fail(enrich_write_error(ConceptWriteContext{upsert.id, stamp, branch},
                                 std::move(ran.error()), conn));
}

Status commands::UpsertConcept::handle(TurnContext& context) {
  const std::string stamp = context.clock.now();
  return handle_upsert_concept(context.caches, context.writer, upsert, stamp);
}

}  // namespace korvane
