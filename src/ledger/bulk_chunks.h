// The chunks of the bulk loads: low-priority messages that each write one slice of a
// load (edges, concepts, analytics annotations) in one transaction under one stamp.
// The loop that cuts a load into chunks and sizes them runs on the caller's thread
// (store/bulk_driver.h); here is only what one chunk does in the actor.
//
// Invariants:
//  (1) A chunk takes one stamp before any lookup or statement: the recorded_at of every
//      concept and link, the computed_at of every annotation it writes.
//  (2) A chunk is one stamped transaction (writer/stamped_transaction.h): committed
//      whole, or rolled back whole with the failure as the reply (a failed rollback is
//      ignored; the failure that caused it is the error). The row writers below run
//      inside it and never end it.
//  (3) A chunk answers with its row count; HoldTimer::finish adds the hold it measured
//      for the turn (writer/chunk_outcome.h).
// Threading: the handlers run on the write actor's thread; the messages are built on
// the caller's.
// Failure: as each message says.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "error.h"
#include "records.h"
#include "writer/chunk_outcome.h"
#include "writer/write_message.h"

namespace korvane {

namespace sql {
class Connection;
}
struct WriteCaches;

// Writes `rows` (validated concept upserts) stamped `stamp`, after refusing any branch
// they name that does not exist. Failure: UnknownBranch (the first unknown name in
// order of first mention, before any row), RecordedAtRegression, CrossLineage,
// Engine. After a failure none of the rows is stored.
[[nodiscard]] Result<uint64_t> write_concept_rows(WriteCaches& caches, const sql::Connection& conn,
                                                  std::span<const ConceptUpsert> rows,
                                                  std::string_view stamp);

// Writes `rows` stamped `stamp`; a (concept_id, label) pair written again keeps the
// later value. Failure: NotFound naming a concept_id that names no concept; Engine.
// After a failure none of the rows is stored.
[[nodiscard]] Result<uint64_t> write_annotation_rows(const sql::Connection& conn,
                                                     std::span<const Annotation> rows,
                                                     std::string_view stamp);

namespace commands {

// Edges through insert_edge_batch (ledger/edge_batch.h), with its checks and errors.
struct BulkImportChunk {
  static constexpr CommandKind kKind = CommandKind::BulkImportChunk;
  static constexpr Priority kPriority = Priority::kLow;
  using Reply = Result<ChunkOutcome>;
  std::vector<EdgeAssertion> rows;  // validated, in the caller's order
  bool deferred = false;            // a chunk of this handle's deferred import
  Reply handle(TurnContext& context);
};

struct WriteConceptsChunk {
  static constexpr CommandKind kKind = CommandKind::WriteConceptsChunk;
  static constexpr Priority kPriority = Priority::kLow;
  using Reply = Result<ChunkOutcome>;
  std::vector<ConceptUpsert> rows;  // validated, each id once, in the caller's order
  Reply handle(TurnContext& context);
};

struct WriteAnalyticsChunk {
  static constexpr CommandKind kKind = CommandKind::WriteAnalyticsChunk;
  static constexpr Priority kPriority = Priority::kLow;
  using Reply = Result<ChunkOutcome>;
  std::vector<Annotation> rows;  // as the caller gave them
  Reply handle(TurnContext& context);
};

}  // namespace commands

}  // namespace korvane
