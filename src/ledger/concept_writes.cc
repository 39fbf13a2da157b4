// Concept upserts on the write actor.
#include "ledger/concept_writes.h"

#include <utility>

#include "ledger/concept_sql.h"
#include "ledger/write_error.h"
#include "sql/connection.h"
#include "writer/stamped_transaction.h"
#include "writer/write_caches.h"

namespace korvane {

Status handle_upsert_concept(WriteCaches& caches, const sql::Connection& conn,
                             const ConceptUpsert& upsert, std::string_view stamp) {
  // The lineage itself is not needed: the step refuses an unknown branch before
  // anything is written.
  const std::string_view branch = upsert.branch_name();
  if (auto kind = resolve_write_lineage(caches, conn, branch); !kind) {
    return fail(std::move(kind.error()));
  }

  auto ran = upsert_concept_row(conn, upsert, stamp);
  if (ran) return {};
  return fail(enrich_write_error(ConceptWriteContext{upsert.id, stamp, branch},
                                 std::move(ran.error()), conn));
}

Status commands::UpsertConcept::handle(TurnContext& context) {
  auto reads = [&]() -> Result<bool> {
    // The lineage itself is not needed: an unknown branch is refused before the row.
    auto kind = resolve_write_lineage(context.caches, context.writer, upsert.branch_name());
    if (!kind) return fail(std::move(kind.error()));
    return true;
  };
  return run_one_statement(
      context, reads,
      [&](const sql::TurnStampSource& stamp) {
        return upsert_concept_row_stamped(context.writer, upsert, stamp);
      },
      [&] {
        return run_stamped(context, [&](std::string_view stamp) {
          return handle_upsert_concept(context.caches, context.writer, upsert, stamp);
        });
      });
}

}  // namespace korvane
