// The bulk loads: the rows prepared on the calling thread (validated, nothing queued
// for a refused one), then the chunk loop (store/bulk_driver.h).
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "database.h"
#include "integrity/links_mirror.h"
#include "ledger/bulk_chunks.h"
#include "ledger/edge_batch.h"
#include "store/bulk_driver.h"
#include "store/database_impl.h"
#include "store/validation.h"
#include "util/log.h"

namespace korvane {
namespace {

BulkResult refused(DbError error) {
  return std::unexpected(BulkFailure{std::move(error), 0});
}

}  // namespace

BulkResult Database::bulk_import(std::vector<EdgeAssertion> edges, BulkHooks hooks) {
  auto valid = collect_validated_edges(std::move(edges));
  if (!valid) return refused(std::move(valid.error()));
  if (auto clear = find_repeated_start(*valid); !clear) return refused(std::move(clear.error()));
  return detail::run_chunked(
      *impl_, std::move(*valid), kChunkRowsEdges, hooks,
      [](std::vector<EdgeAssertion> chunk) { return commands::BulkImportChunk{std::move(chunk)}; });
}

BulkResult Database::bulk_import_deferred(std::vector<EdgeAssertion> edges, BulkHooks hooks) {
  auto valid = collect_validated_edges(std::move(edges));
  if (!valid) return refused(std::move(valid.error()));
  if (valid->empty()) return 0;  // no trigger change, no rebuild
  // With the mirror away, neither the overlap probe nor the single-open rule sees the
  // rows of earlier chunks of this load: the whole load is checked here instead.
  if (auto clear = find_repeated_start(*valid); !clear) return refused(std::move(clear.error()));
  if (auto clear = find_sequence_overlap(*valid); !clear) return refused(std::move(clear.error()));
  // Nothing was recorded or dropped when the drop failed, so neither the restore nor
  // the rebuild runs.
  auto window = impl_->request(commands::LinksCurrentMirror{MirrorAction::kDrop});
  if (!window) return refused(std::move(window.error()));
  BulkResult loaded = detail::run_chunked(
      *impl_, std::move(*valid), kChunkRowsEdges, hooks,
      [](std::vector<EdgeAssertion> chunk) { return commands::BulkImportChunk{std::move(chunk)}; });
  const uint64_t written = loaded ? *loaded : loaded.error().written;
  // The window closes whatever the load answered: the trigger comes back, then the
  // table is re-derived, covering every link inserted while the trigger was away (by
  // this load or any other writer). The file's record of the import goes only after
  // the swap: until then the next open re-derives the table should this process end.
  auto restored = impl_->request(commands::LinksCurrentMirror{MirrorAction::kRestore});
  auto rebuilt = rebuild_current_chunked();
  // A rebuild that failed leaves the record for the next open: the table is stale. A
  // swap lays the trigger again, so after one the window is closed even if the restore
  // failed. A failed settle only costs the next open a needless re-derivation: the
  // load's answer stands, and the failure is logged.
  if (rebuilt) {
    if (auto settled = impl_->request(commands::LinksCurrentMirror{MirrorAction::kSettle, *window});
        !settled) {
      log_warn(kConnectionLogTarget, "a deferred import could not clear its record in the file (" +
                                         settled.error().message() +
                                         "); the next open re-derives links_current once more");
    }
  }
  // A trigger still away outranks a stale table, which outranks the load's own stop:
  // each is what the caller must act on first.
  if (!restored) return std::unexpected(BulkFailure{std::move(restored.error()), written});
  if (!rebuilt) return std::unexpected(BulkFailure{std::move(rebuilt.error()), written});
  return loaded;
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
