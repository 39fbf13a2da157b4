// The annotation statement: the upsert with its binding.
#include "ledger/annotation_sql.h"

#include <utility>

#include "sql/connection.h"
#include "sql/statement_cache.h"
#include "util/enum_index.h"

namespace korvane {

Status upsert_annotation_row(const sql::Connection& conn, const Annotation& annotation,
                             std::string_view stamp) {
  using enum AnnotationUpsertParam;
  auto stmt = conn.cached(kAnnotationUpsertSql);  // invariant (2)
  if (!stmt) return fail(std::move(stmt.error()));
  Status bound = (*stmt)->bind_text(index_of(concept_id), annotation.concept_id);
  if (bound) bound = (*stmt)->bind_text(index_of(label), annotation.label);
  if (bound) bound = (*stmt)->bind_text(index_of(value), annotation.value);
  if (bound) bound = (*stmt)->bind_text(index_of(computed_at), stamp);
  // `bound` holds the first failed bind, and the statement is not stepped then: a parameter left
  // unbound would count as NULL.
  if (!bound) return bound;
  // The upsert yields no rows, so one step runs it to its end, and only a failure matters;
  // write_annotation_rows enriches it.
  auto ran = (*stmt)->step();
  if (!ran) return fail(std::move(ran.error()));
  return {};
}

}  // namespace korvane
