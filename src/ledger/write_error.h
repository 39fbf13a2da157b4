// Turning a failed write's engine error back into the DbError the caller should see.
//
// The schema enforces most invariants itself: triggers abort with fixed texts that
// begin "korvane: ", and foreign keys refuse links and annotations naming missing
// concepts. classify_trigger_raise() recognises the trigger text; enrich_write_error()
// maps it, with the write's context, to a specific variant, probing the database for
// fields the message lacks. A probe that fails only changes what the error says.
//
// Threading: runs on the write actor's thread, on the write connection, inside the
// turn that failed, so nothing else can write between the failure and the probe.
#pragma once

#include <string_view>
#include <variant>

#include "error.h"

namespace korvane::sql {
class Connection;
}

namespace korvane {

// Extended result codes of the engine that the mapping reads.
inline constexpr int kSqliteConstraintTrigger = 1811;    // a trigger's RAISE(ABORT, ...)
inline constexpr int kSqliteConstraintForeignKey = 787;  // a foreign-key refusal

enum class TriggerRaise : uint8_t {
  EdgeAlreadyOpen,
  RecordedAtNotIncreasing,
  DeleteOutsideArchiveSession,
  ConceptOnOtherLineage,
  BranchIdImmutable,
  BranchRecordsAppendOnly,
  BlobImmutable,
  None,
};

// What the failed write was writing. Borrowed texts: valid for the enrichment call.
struct EdgeWriteContext {
  std::string_view source_id, target_id, edge_type;
};
struct ConceptWriteContext {
  std::string_view id;
  std::string_view recorded_at;  // the stamp the write carried
  std::string_view branch;       // "main" when the write named none
};
struct DeleteWriteContext {
  std::string_view table;
};
struct AnnotationWriteContext {
  std::string_view concept_id;
};
using WriteContext =
    std::variant<EdgeWriteContext, ConceptWriteContext, DeleteWriteContext, AnnotationWriteContext>;

// The trigger text the engine error carries, if any. A statement failure whose code is
// not 1811 is never classified. Pure.
TriggerRaise classify_trigger_raise(const EngineError& error);

// Maps a failed write's error to the DbError the caller should see: an Engine error is
// classified and enriched (its engine failure read through sql::engine_error_of);
// every other kind comes back unchanged. Never fails; probe failures fall back (empty
// `had`, "?" for `held_by`, NotFound naming the source).
DbError enrich_write_error(const WriteContext& context, DbError error, const sql::Connection& conn);

}  // namespace korvane
