// The bulk loads: the rows prepared on the calling thread (validated, nothing queued
// for a refused one), then the chunk loop (store/bulk_driver.h); a deferred import
// closes its window after its load.
#include <algorithm>
#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "database.h"
#include "integrity/current_links_sql.h"
#include "integrity/links_mirror.h"
#include "integrity/links_window.h"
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

namespace {

// How many edges one step of an import's closing re-derives: about the 3 ms hold budget
// its kind counts against (each edge is two indexed statements), so other writers
// interleave.
constexpr size_t kReprojectEdgesPerStep = 64;
// How often a step is tried before the import gives its window to the repair: a step
// that met another process's write lock past the busy timeout is worth another try.
constexpr int kReprojectTries = 3;

// The distinct edges of `rows`, owned, in key order: each step then reads and writes
// neighbouring pages of both tables.
std::vector<EdgeKey> loaded_edges(const std::vector<EdgeAssertion>& rows) {
  std::set<EdgeKey> seen;
  for (const EdgeAssertion& row : rows)
    seen.insert({row.source_id, row.target_id, row.edge_type});
  return std::vector<EdgeKey>(std::make_move_iterator(seen.begin()),
                              std::make_move_iterator(seen.end()));
}

}  // namespace

BulkResult Database::bulk_import_deferred(std::vector<EdgeAssertion> edges, BulkHooks hooks) {
  auto valid = collect_validated_edges(std::move(edges));
  if (!valid) return refused(std::move(valid.error()));
  if (valid->empty()) return 0;  // no trigger change, nothing to re-derive
  // With the mirror away, neither the overlap probe nor the single-open rule sees the
  // rows of earlier chunks of this load: the whole load is checked here instead.
  if (auto clear = find_repeated_start(*valid); !clear) return refused(std::move(clear.error()));
  if (auto clear = find_sequence_overlap(*valid); !clear) return refused(std::move(clear.error()));
  std::vector<EdgeKey> loaded = loaded_edges(*valid);
  // The whole import, its window's closing included, is one load to the cadence.
  const detail::BulkLoadInFlight in_flight(*impl_);
  // Nothing was recorded or dropped when the drop failed, so nothing is closed.
  auto window = impl_->request(commands::LinksCurrentMirror{MirrorAction::kDrop});
  if (!window) return refused(std::move(window.error()));
  BulkResult load = detail::run_chunked(*impl_, std::move(*valid), kChunkRowsEdges, hooks,
                                        [](std::vector<EdgeAssertion> chunk) {
                                          return commands::BulkImportChunk{std::move(chunk), true};
                                        });
  const uint64_t written = load ? *load : load.error().written;
  // The window closes whatever the load answered: the trigger comes back, then the
  // edges this import loaded are re-derived from `links`, a bounded run per step; every
  // other writer's links reached links_current when they committed
  // (integrity/links_window.h, invariant 1), and an archive session re-derives what it
  // moves itself, so no session can make the closing void. The record goes only after
  // the last step: until then every writer checks against `links`, and should this
  // process end, the next writer or open re-derives the table.
  auto restored = impl_->request(commands::LinksCurrentMirror{MirrorAction::kRestore});
  Status closed;
  for (size_t first = 0; first < loaded.size() && closed; first += kReprojectEdgesPerStep) {
    const size_t last = std::min(loaded.size(), first + kReprojectEdgesPerStep);
    for (int attempt = 1;; ++attempt) {
      commands::ReprojectEdges step{
          std::vector<EdgeKey>(loaded.begin() + first, loaded.begin() + last)};
      closed = impl_->request(std::move(step));
      if (closed || attempt == kReprojectTries) break;
    }
  }
  // A window this import could not close is handed to the repair (its record names no
  // owner from then on), which the next write or open of any process runs. A failed
  // settle only costs the next writer a needless look: the answer stands, and the
  // failure is logged.
  const MirrorAction end = closed ? MirrorAction::kSettle : MirrorAction::kAbandon;
  if (auto ended = impl_->request(commands::LinksCurrentMirror{end, *window}); !ended) {
    log_warn(kConnectionLogTarget,
             std::string("a deferred import could not ") +
                 (closed ? "clear its record in the file (" : "hand its window to the repair (") +
                 ended.error().message() + "); links_current is repaired once its handle closes");
  }
  // A trigger still away outranks an edge not yet re-derived, which outranks the load's
  // own stop: each is what the caller must act on first.
  if (!restored) return std::unexpected(BulkFailure{std::move(restored.error()), written});
  if (!closed) return std::unexpected(BulkFailure{std::move(closed.error()), written});
  return load;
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
