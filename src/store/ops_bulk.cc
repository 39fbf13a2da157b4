// The bulk loads: the rows prepared on the calling thread (validated, nothing queued
// for a refused one), then the chunk loop (store/bulk_driver.h).
#include <string_view>
#include <unordered_set>
#include <utility>

#include "database.h"
#include "ledger/bulk_chunks.h"
#include "store/bulk_driver.h"
#include "store/database_impl.h"
#include "store/validation.h"

namespace korvane {
namespace {

BulkResult refused(DbError error) {
  return std::unexpected(BulkFailure{std::move(error), 0});
}

}  // namespace

BulkResult Database::bulk_import(std::vector<EdgeAssertion> edges, BulkHooks hooks) {
  auto valid = collect_validated_edges(std::move(edges));
  if (!valid) return refused(std::move(valid.error()));
  return detail::run_chunked(
      *impl_, std::move(*valid), kChunkRowsEdges, hooks,
      [](std::vector<EdgeAssertion> chunk) { return commands::BulkImportChunk{std::move(chunk)}; });
}

BulkResult Database::write_concepts(std::vector<ConceptUpsert> concepts, BulkHooks hooks) {
  std::vector<ConceptUpsert> rows;
  rows.reserve(concepts.size());
  // Views of the ids in `rows`, which is reserved and so never moves its rows while
  // the set is in use.
  std::unordered_set<std::string_view> ids;
  ids.reserve(concepts.size());
  for (ConceptUpsert& concept_row : concepts) {
    auto valid = validate_concept_upsert(std::move(concept_row));
    if (!valid) return refused(std::move(valid.error()));
    rows.push_back(std::move(*valid));
    if (!ids.insert(rows.back().id).second) {
      return refused(errors::InvalidId{
          rows.back().id,
          "named more than once in one write_concepts call; which version would be kept "
          "depends on where the chunks end, so pass each concept once"});
    }
  }
  return detail::run_chunked(*impl_, std::move(rows), kChunkRowsConcepts, hooks,
                             [](std::vector<ConceptUpsert> chunk) {
                               return commands::WriteConceptsChunk{std::move(chunk)};
                             });
}

BulkResult Database::write_analytics_annotations(std::vector<Annotation> annotations,
                                                 BulkHooks hooks) {
  return detail::run_chunked(*impl_, std::move(annotations), kChunkRowsAnnotations, hooks,
                             [](std::vector<Annotation> chunk) {
                               return commands::WriteAnalyticsChunk{std::move(chunk)};
                             });
}

}  // namespace korvane
