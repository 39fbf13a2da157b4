// The chunk jobs of the bulk loads.
#include "ledger/bulk_chunks.h"

#include <algorithm>
#include <string>
#include <utility>

#include "ledger/annotation_sql.h"
#include "ledger/concept_sql.h"
#include "ledger/edge_batch.h"
#include "ledger/write_error.h"
#include "sql/connection.h"
#include "writer/stamped_transaction.h"
#include "writer/write_caches.h"

namespace korvane {
namespace {

// The rows' branch names without repetition, in order of first mention.
std::vector<std::string> concept_branches(std::span<const ConceptUpsert> rows) {
  std::vector<std::string> names;
  for (const ConceptUpsert& row : rows) {
    const std::string_view name = row.branch_name();
    if (std::find(names.begin(), names.end(), name) == names.end()) names.emplace_back(name);
  }
  return names;
}

Result<ChunkOutcome> outcome(Result<uint64_t> written) {
  if (!written) return fail(std::move(written.error()));
  return ChunkOutcome{*written, {}};  // invariant (3): the timer adds the hold
}

}  // namespace

Result<uint64_t> write_concept_rows(WriteCaches& caches, const sql::Connection& conn,
                                    std::span<const ConceptUpsert> rows, std::string_view stamp) {
  if (rows.empty()) return 0;
  // The lineages themselves are not needed: this refuses an unknown branch before
  // anything is written.
  const std::vector<std::string> names = concept_branches(rows);
  if (auto kind = resolve_write_lineage(caches, conn, names); !kind) {
    return fail(std::move(kind.error()));
  }
  for (const ConceptUpsert& row : rows) {
    if (auto ran = upsert_concept_row(conn, row, stamp); !ran) {
      // Enriched while the transaction is open: the probes see the refused state.
      return fail(enrich_write_error(ConceptWriteContext{row.id, stamp, row.branch_name()},
                                     std::move(ran.error()), conn));  // invariant (2)
    }
  }
  return static_cast<uint64_t>(rows.size());
}

Result<uint64_t> write_annotation_rows(const sql::Connection& conn,
                                       std::span<const Annotation> rows, std::string_view stamp) {
  if (rows.empty()) return 0;
  for (const Annotation& row : rows) {
    if (auto ran = upsert_annotation_row(conn, row, stamp); !ran) {
      return fail(enrich_write_error(AnnotationWriteContext{row.concept_id}, std::move(ran.error()),
                                     conn));  // invariant (2)
    }
  }
  return static_cast<uint64_t>(rows.size());
}

namespace {

// Invariants (1) and (2): one stamped transaction per chunk.
template <class Write>
Result<ChunkOutcome> stamped_chunk(TurnContext& context, Write write) {
  return outcome(run_stamped(context, write));
}

}  // namespace

Result<ChunkOutcome> commands::BulkImportChunk::handle(TurnContext& context) {
  return stamped_chunk(context, [&](std::string_view stamp) {
    return write_edge_batch(context, rows, stamp,
                            deferred ? LinkWriter::kDeferredLoad : LinkWriter::kPlain);
  });
}

Result<ChunkOutcome> commands::WriteConceptsChunk::handle(TurnContext& context) {
  return stamped_chunk(context, [&](std::string_view stamp) {
    return write_concept_rows(context.caches, context.writer, rows, stamp);
  });
}

Result<ChunkOutcome> commands::WriteAnalyticsChunk::handle(TurnContext& context) {
  return stamped_chunk(context, [&](std::string_view stamp) {
    return write_annotation_rows(context.writer, rows, stamp);
  });
}

}  // namespace korvane
