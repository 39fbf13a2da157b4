// The concept statements: the upsert with its binding, and the reads by id.
#include "ledger/concept_sql.h"

#include <optional>
#include <utility>

#include "sql/connection.h"
#include "sql/statement_cache.h"
#include "util/enum_index.h"

namespace korvane {
namespace {

// Ties the two texts together at compile time: a column or clause changed in one and not in the
// other stops the build.
static_assert(sql::is_stamped_form(kConceptUpsertSql, kConceptUpsertStampedSql, "?7"));

// Binds `upsert`, and `stamp` when the text asks for it by placeholder.
Status bind_upsert(sql::Statement& stmt, const ConceptUpsert& upsert,
                   std::optional<std::string_view> stamp) {
  using enum ConceptUpsertParam;
  Status bound = stmt.bind_text(index_of(id), upsert.id);
  if (bound) bound = stmt.bind_text(index_of(title), upsert.title);
  if (bound) bound = stmt.bind_text(index_of(content), upsert.content);
  if (bound) {
    // The update takes excluded.embedding_model without a COALESCE, so the NULL bound here
    // overwrites a stored model.
    bound = upsert.embedding_model
                ? stmt.bind_text(index_of(embedding_model), *upsert.embedding_model)
                : stmt.bind_null(index_of(embedding_model));
  }
  if (bound) bound = stmt.bind_text(index_of(valid_from), upsert.valid_from);
  if (bound) bound = stmt.bind_text(index_of(valid_to), upsert.valid_to);
  // The stamped text has no ?7 but keeps the numbers ?8 to ?10, so the same enum positions fit
  // both texts and only this bind is left out.
  if (bound && stamp) bound = stmt.bind_text(index_of(recorded_at), *stamp);
  if (bound) bound = stmt.bind_int64(index_of(retired), upsert.retired ? 1 : 0);
  if (bound) bound = stmt.bind_text(index_of(branch_id), upsert.branch_name());
  if (bound) {
    // The text uses ?10 twice. With NULL a new row gets '{}', while an existing row holding
    // {"a":1} keeps it. The update tests ?10 and not excluded.extra, which would already be '{}'
    // and would overwrite the stored object.
    bound = upsert.extra ? stmt.bind_text(index_of(extra), *upsert.extra)
                         : stmt.bind_null(index_of(extra));
  }
  return bound;
}

// The text of column `column` of the row concept `id` has under `text`; none without
// the row or for another type.
Result<std::optional<std::string>> text_by_id(const sql::Connection& conn, std::string_view text,
                                              std::string_view id, int column) {
  auto stmt = conn.cached(text);  // invariant (3)
  if (!stmt) return fail(std::move(stmt.error()));
  if (auto bound = (*stmt)->bind_text(index_of(ConceptByIdParam::id), id); !bound) {
    return fail(std::move(bound.error()));
  }
  auto row = (*stmt)->step();
  if (!row) return fail(std::move(row.error()));
  // The row is tested first, since a column can be read only when the step gave one. A missing row
  // and a NULL or non-text value give the same empty answer, so a caller cannot tell them apart.
  if (!*row || (*stmt)->column_type(column) != sql::ColumnType::Text) {
    return std::optional<std::string>();
  }
  // The string is taken while the lease still holds the row; the reset at its end would invalidate
  // the column's text.
  return std::optional<std::string>((*stmt)->column_string(column));
}

}  // namespace

Status upsert_concept_row(const sql::Connection& conn, const ConceptUpsert& upsert,
                          std::string_view recorded_at) {
  auto stmt = conn.cached(kConceptUpsertSql);  // invariant (3)
  if (!stmt) return fail(std::move(stmt.error()));
  if (auto bound = bind_upsert(**stmt, upsert, recorded_at); !bound) return bound;
  // The schema's refusals surface at this step. They go back unmapped, for the caller to enrich
  // while it still knows the row and stamp.
  auto ran = (*stmt)->step();
  if (!ran) return fail(std::move(ran.error()));
  return {};
}

Status upsert_concept_row_stamped(const sql::Connection& conn, const ConceptUpsert& upsert,
                                  const sql::TurnStampSource& stamp) {
  auto stmt = conn.cached(kConceptUpsertStampedSql);  // invariant (3)
  if (!stmt) return fail(std::move(stmt.error()));
  // No stamp is passed, because the statement asks for its own through korvane_turn_stamp().
  if (auto bound = bind_upsert(**stmt, upsert, std::nullopt); !bound) return bound;
  // step_stamped, not a plain step, hands `stamp` to the connection for this run; its failure may
  // therefore come from the source as well as from the engine.
  auto ran = conn.step_stamped(**stmt, stamp);
  if (!ran) return fail(std::move(ran.error()));
  return {};
}

Result<std::optional<std::string>> concept_recorded_at(const sql::Connection& conn,
                                                       std::string_view id) {
  return text_by_id(conn, kConceptRecordedAtSql, id,
                    index_of(ConceptRecordedAtColumn::recorded_at));
}

Result<std::optional<std::string>> concept_branch_id(const sql::Connection& conn,
                                                     std::string_view id) {
  return text_by_id(conn, kConceptBranchIdSql, id, index_of(ConceptBranchIdColumn::branch_id));
}

Result<bool> concept_exists(const sql::Connection& conn, std::string_view id) {
  auto stmt = conn.cached(kConceptExistsSql);  // invariant (3)
  if (!stmt) return fail(std::move(stmt.error()));
  if (auto bound = (*stmt)->bind_text(index_of(ConceptByIdParam::id), id); !bound) {
    return fail(std::move(bound.error()));
  }
  // The step's own answer is the result: true when a row came, false when none did, or the
  // engine's failure. The selected 1 is never read.
  return (*stmt)->step();
}

}  // namespace korvane
